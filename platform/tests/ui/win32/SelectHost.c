/* A C host of Quorvel.dll for the dialog test: it owns a window, asks for the compression
 * settings with its own frame through SelectCodecParams, and prints what the call gave and
 * whether the next compression session takes the options chosen. The library prints the
 * accepted settings itself where QUORVEL_DIALOG_REPORT_FD points (the test gives 1).
 *   select-host [--no-callback]
 *   select-host --convert SOURCE DEST     the sound settings dialog of ConvertMP3ToAAC */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"

static HWND host;
static int calls;
static int owned = -1;

/* While the dialog is up (from after its WM_INITDIALOG until it closes): does it belong to the
 * host's window, which it would keep disabled? The library gives it no owner. */
static void QUORVEL_CALL Callback(void) {
  HWND dialog = FindWindowW(NULL, L"Compression Settings");
  ++calls;
  if (dialog == NULL) return;
  if (GetWindow(dialog, GW_OWNER) == host && !IsWindowEnabled(host)) {
    owned = 1;
  } else if (owned < 0) {
    owned = 0;
  }
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--convert") == 0) {
    int converted;
    if (!InitializeQT()) return 2;
    converted = ConvertMP3ToAAC(argv[2], argv[3]);
    printf("convert=%d\n", converted);
    fflush(stdout);
    UninitializeQT();
    return 0;
  }
  const int withCallback = !(argc > 1 && strcmp(argv[1], "--no-callback") == 0);
  enum { kWidth = 96, kHeight = 64 };
  static unsigned char frame[kWidth * kHeight * 4];
  int i, selected, session, again;
  for (i = 0; i < kWidth * kHeight * 4; ++i) frame[i] = (unsigned char)((i * 7 + i / 384) & 0xFF);
  host = CreateWindowExW(0, L"STATIC", L"Select host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, NULL, NULL,
                         GetModuleHandleW(NULL), NULL);
  if (!InitializeQT()) return 2;
  /* Options set before: the dialog replaces them, or a cancel leaves none. */
  SetCodecParams(NULL, NULL, 25 << 16, 50, 0, 0, 512, 0, 0, 0);
  selected = SelectCodecParams(NULL, NULL, kWidth, kHeight, frame, host, withCallback ? Callback : NULL);
  printf("select=%d error=%d callbacks=%d owned=%d enabledAfter=%d\n", selected, GetLastErrorQT(), calls, owned,
         IsWindowEnabled(host) ? 1 : 0);
  session = CreateCompressionSession(kWidth, kHeight);
  DestroyCompressionSession();
  again = CreateCompressionSession(kWidth, kHeight);
  DestroyCompressionSession();
  printf("session=%d again=%d\n", session, again);
  fflush(stdout);
  UninitializeQT();
  DestroyWindow(host);
  return 0;
}
