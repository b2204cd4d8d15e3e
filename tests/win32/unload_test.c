/*
 * Quorvel.dll loaded, used for a short recording and unloaded again 100 times in one
 * process, with UninitializeQT before FreeLibrary and then without it: no thread of the
 * library is left running (the process has as many threads as before the first load) and
 * FreeLibrary really unloads the DLL.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
/* after windows.h, whose types it uses */
#include <tlhelp32.h>

#include "quorvel.h"

typedef int(QUORVEL_CALL* IntCall)(void);
typedef void(QUORVEL_CALL* VoidCall)(void);
typedef int(QUORVEL_CALL* IntArgCall)(int);
typedef int(QUORVEL_CALL* PathCall)(const char*);
typedef int(QUORVEL_CALL* SizeCall)(int, int);
typedef int(QUORVEL_CALL* FrameCall)(int, int, void*);
typedef int(QUORVEL_CALL* ParamsCall)(int*, int*, int, int, int, int, int, int, int, int);

enum { kWidth = 640, kHeight = 360, kFrames = 3, kRounds = 100 };

static int ThreadsOfThisProcess(void) {
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry;
  int count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  entry.dwSize = sizeof entry;
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == self) ++count;
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return count;
}

static FARPROC Find(HMODULE dll, const char* name) {
  FARPROC found = GetProcAddress(dll, name);
  if (found == NULL) {
    fprintf(stderr, "unload_test: no %s\n", name);
    exit(1);
  }
  return found;
}

/* One recording through a freshly loaded DLL, ended with UninitializeQT or not; 0 when it
 * worked. */
static int RecordOnce(HMODULE dll, const char* path, unsigned char* pixels, int uninitializes) {
  IntCall initialize = (IntCall)(void (*)(void))Find(dll, "InitializeQT");
  VoidCall uninitialize = (VoidCall)(void (*)(void))Find(dll, "UninitializeQT");
  ParamsCall setParams = (ParamsCall)(void (*)(void))Find(dll, "SetCodecParams");
  SizeCall createSession = (SizeCall)(void (*)(void))Find(dll, "CreateCompressionSession");
  VoidCall destroySession = (VoidCall)(void (*)(void))Find(dll, "DestroyCompressionSession");
  PathCall createMovie = (PathCall)(void (*)(void))Find(dll, "CreateMovieFileQT");
  IntArgCall beginEdits = (IntArgCall)(void (*)(void))Find(dll, "BeginMediaEditsQT");
  FrameCall compress = (FrameCall)(void (*)(void))Find(dll, "CompressFrame");
  IntCall anotherPass = (IntCall)(void (*)(void))Find(dll, "AnotherPassRequired");
  VoidCall endEdits = (VoidCall)(void (*)(void))Find(dll, "EndMediaEditsQT");
  IntCall lastError = (IntCall)(void (*)(void))Find(dll, "GetLastErrorQT");
  int failed = 1, i;
  if (!initialize()) return 1;
  if (setParams(NULL, NULL, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0) && createSession(kWidth, kHeight) &&
      createMovie(path) && beginEdits(0)) {
    failed = 0;
    for (i = 0; i < kFrames && !failed; ++i) failed = !compress(i * 33, 33, pixels);
    if (!failed) anotherPass();
    endEdits();
    if (lastError() != 0) failed = 1;
  }
  destroySession();
  if (uninitializes) uninitialize();
  return failed;
}

int main(void) {
  const char* path = "unload-test.mov";
  unsigned char* pixels = calloc((size_t)kWidth * kHeight, 4);
  int before, after, round;
  if (pixels == NULL) return 1;
  before = ThreadsOfThisProcess();
  for (round = 0; round < 2 * kRounds; ++round) {
    HMODULE dll = LoadLibraryA("Quorvel.dll");
    if (dll == NULL) {
      fprintf(stderr, "unload_test: round %d: cannot load Quorvel.dll (%lu)\n", round, (unsigned long)GetLastError());
      return 1;
    }
    memset(pixels, round & 0xFF, (size_t)kWidth * kHeight * 4);
    if (RecordOnce(dll, path, pixels, round < kRounds) != 0) {
      fprintf(stderr, "unload_test: round %d: the recording failed\n", round);
      return 1;
    }
    if (!FreeLibrary(dll) || GetModuleHandleA("Quorvel.dll") != NULL) {
      fprintf(stderr, "unload_test: round %d: Quorvel.dll stays loaded\n", round);
      return 1;
    }
  }
  after = ThreadsOfThisProcess();
  DeleteFileA(path);
  free(pixels);
  if (before < 0 || after != before) {
    fprintf(stderr, "unload_test: %d threads before the first load, %d after the last unload\n", before, after);
    return 1;
  }
  printf(
      "unload_test: %d rounds of load, record and unload, half of them without UninitializeQT; %d threads before "
      "and after\n",
      2 * kRounds, before);
  return 0;
}
