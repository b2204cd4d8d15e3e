/*
 * Quorvel.dll loaded, used for a short recording and unloaded again 100 times in one
 * process, with UninitializeQT before FreeLibrary and then without it: no thread of the
 * library is left running (the process has as many threads as before the first load) and
 * FreeLibrary really unloads the DLL.
 *
 * Then unloaded in the middle of recordings, with frames queued in the session:
 *  - after UninitializeQT (which ends the session): the DLL is unloaded, its threads are gone
 *    and the cut movie's file is closed (its name can be removed at once);
 *  - without it: the live session keeps the DLL loaded (its threads run its code), and the
 *    next load, which gets that same DLL, records normally; once that recording is done the
 *    DLL unloads and the threads are back to the count before the first load;
 *  - the process ends with a session alive (this program started again, as a child, with
 *    --exit-mid-session, or --unload-then-exit): it ends at once with its exit code.
 * A finished movie beside them stays as it was through all of it.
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

enum { kWidth = 640, kHeight = 360, kFrames = 3, kRounds = 100, kQueuedFrames = 40, kMidRounds = 12 };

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

/* Starts a recording through dll and queues kQueuedFrames frames, leaving the session, the
 * movie and its media edits open; 0 when it worked. */
static int StartRecording(HMODULE dll, const char* path, unsigned char* pixels) {
  IntCall initialize = (IntCall)(void (*)(void))Find(dll, "InitializeQT");
  ParamsCall setParams = (ParamsCall)(void (*)(void))Find(dll, "SetCodecParams");
  SizeCall createSession = (SizeCall)(void (*)(void))Find(dll, "CreateCompressionSession");
  PathCall createMovie = (PathCall)(void (*)(void))Find(dll, "CreateMovieFileQT");
  IntArgCall beginEdits = (IntArgCall)(void (*)(void))Find(dll, "BeginMediaEditsQT");
  FrameCall compress = (FrameCall)(void (*)(void))Find(dll, "CompressFrame");
  int i;
  if (!initialize() || !setParams(NULL, NULL, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0) || !createSession(kWidth, kHeight) ||
      !createMovie(path) || !beginEdits(0)) {
    return 1;
  }
  for (i = 0; i < kQueuedFrames; ++i) {
    pixels[(size_t)i * 4 * 97 % ((size_t)kWidth * kHeight * 4)] ^= 0xFF; /* no two frames alike */
    if (!compress(i * 33, 33, pixels)) return 1;
  }
  return 0;
}

static HMODULE Load(const char* what, int round) {
  HMODULE dll = LoadLibraryA("Quorvel.dll");
  if (dll == NULL) {
    fprintf(stderr, "unload_test: %s round %d: cannot load Quorvel.dll (%lu)\n", what, round,
            (unsigned long)GetLastError());
    exit(1);
  }
  return dll;
}

static int Fail(const char* what, int round, const char* problem) {
  fprintf(stderr, "unload_test: %s round %d: %s\n", what, round, problem);
  return 1;
}

static int Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

/* The bytes of a file, for comparing; NULL when it cannot be read. */
static char* Contents(const char* path, long* size) {
  FILE* in = fopen(path, "rb");
  char* bytes;
  if (in == NULL) return NULL;
  fseek(in, 0, SEEK_END);
  *size = ftell(in);
  fseek(in, 0, SEEK_SET);
  bytes = malloc((size_t)*size + 1);
  if (bytes != NULL && fread(bytes, 1, (size_t)*size, in) != (size_t)*size) {
    free(bytes);
    bytes = NULL;
  }
  fclose(in);
  return bytes;
}

static int SameContents(const char* path, const char* expected, long expectedSize) {
  long size = 0;
  char* now = Contents(path, &size);
  int same = now != NULL && size == expectedSize && memcmp(now, expected, (size_t)size) == 0;
  free(now);
  return same;
}

/* This program again, with one argument; its exit code, or -1 when it did not end within two
 * minutes (it is then ended). */
static long RunChild(const char* argument) {
  char self[MAX_PATH];
  char command[2 * MAX_PATH];
  STARTUPINFOA startup;
  PROCESS_INFORMATION child;
  DWORD code = 0;
  if (GetModuleFileNameA(NULL, self, sizeof self) == 0) return -2;
  snprintf(command, sizeof command, "\"%s\" %s", self, argument);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child)) return -2;
  if (WaitForSingleObject(child.hProcess, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(child.hProcess, 99);
    WaitForSingleObject(child.hProcess, INFINITE);
    code = (DWORD)-1;
  } else if (!GetExitCodeProcess(child.hProcess, &code)) {
    code = (DWORD)-2;
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return (long)(int)code;
}

/* The child: a recording with frames queued when the process ends, after FreeLibrary or not. */
static int EndMidSession(int unloads, const char* path) {
  unsigned char* pixels = calloc((size_t)kWidth * kHeight, 4);
  HMODULE dll;
  if (pixels == NULL) return 1;
  dll = Load(unloads ? "unload-then-exit" : "exit-mid-session", 0);
  if (StartRecording(dll, path, pixels) != 0) return 2;
  if (unloads) FreeLibrary(dll);
  return 7; /* through exit() and ExitProcess, the session alive */
}

int main(int argc, char** argv) {
  const char* path = "unload-test.mov";
  const char* cutPath = "unload-cut.mov";
  const char* finishedPath = "unload-finished.mov";
  unsigned char* pixels;
  char* finished;
  long finishedSize = 0;
  int before, after, round;
  if (argc == 2 && strcmp(argv[1], "--exit-mid-session") == 0) return EndMidSession(0, cutPath);
  if (argc == 2 && strcmp(argv[1], "--unload-then-exit") == 0) return EndMidSession(1, cutPath);
  pixels = calloc((size_t)kWidth * kHeight, 4);
  if (pixels == NULL) return 1;
  before = ThreadsOfThisProcess();
  for (round = 0; round < 2 * kRounds; ++round) {
    HMODULE dll = Load("whole recording", round);
    memset(pixels, round & 0xFF, (size_t)kWidth * kHeight * 4);
    if (RecordOnce(dll, round == 0 ? finishedPath : path, pixels, round < kRounds) != 0) {
      return Fail("whole recording", round, "the recording failed");
    }
    if (!FreeLibrary(dll) || GetModuleHandleA("Quorvel.dll") != NULL) {
      return Fail("whole recording", round, "Quorvel.dll stays loaded");
    }
  }
  after = ThreadsOfThisProcess();
  if (before < 0 || after != before) {
    fprintf(stderr, "unload_test: %d threads before the first load, %d after the last unload\n", before, after);
    return 1;
  }
  finished = Contents(finishedPath, &finishedSize);
  if (finished == NULL || finishedSize < 1000) return Fail("whole recording", 0, "no finished movie");

  for (round = 0; round < kMidRounds; ++round) {
    HMODULE dll = Load("mid-session", round);
    if (StartRecording(dll, cutPath, pixels) != 0) return Fail("mid-session", round, "the recording did not start");
    if (round % 2 == 0) {
      /* UninitializeQT ends the session; the movie stays open, unfinished, until the unload. */
      ((VoidCall)(void (*)(void))Find(dll, "UninitializeQT"))();
      if (!FreeLibrary(dll) || GetModuleHandleA("Quorvel.dll") != NULL) {
        return Fail("mid-session", round, "Quorvel.dll stays loaded after UninitializeQT");
      }
      if (ThreadsOfThisProcess() != before) return Fail("mid-session", round, "threads left after the unload");
      if (!DeleteFileA(cutPath) || Exists(cutPath)) return Fail("mid-session", round, "the cut movie is still open");
    } else {
      /* The live session keeps the DLL; the next load gets it and records normally. */
      if (!FreeLibrary(dll) || GetModuleHandleA("Quorvel.dll") == NULL) {
        return Fail("mid-session", round, "Quorvel.dll went with a session alive");
      }
      dll = Load("after mid-session", round);
      if (RecordOnce(dll, path, pixels, 1) != 0) return Fail("after mid-session", round, "the recording failed");
      if (!FreeLibrary(dll) || GetModuleHandleA("Quorvel.dll") != NULL) {
        return Fail("after mid-session", round, "Quorvel.dll stays loaded");
      }
      if (ThreadsOfThisProcess() != before) return Fail("after mid-session", round, "threads left after the unload");
      if (Exists(cutPath)) return Fail("after mid-session", round, "the abandoned movie is left");
    }
    if (!SameContents(finishedPath, finished, finishedSize)) {
      return Fail("mid-session", round, "the finished movie changed");
    }
  }

  for (round = 0; round < 2; ++round) {
    const char* argument = round == 0 ? "--exit-mid-session" : "--unload-then-exit";
    const long code = RunChild(argument);
    if (code != 7) {
      fprintf(stderr, "unload_test: %s: the process ended with %ld (-1: it hung)\n", argument, code);
      return 1;
    }
    /* Cut where the process ended, as a recording of a process that is killed. */
    if (!Exists(cutPath) || !DeleteFileA(cutPath)) return Fail(argument, 0, "no cut movie, or one still open");
    if (!SameContents(finishedPath, finished, finishedSize)) return Fail(argument, 0, "the finished movie changed");
  }

  DeleteFileA(path);
  DeleteFileA(finishedPath);
  free(finished);
  free(pixels);
  printf(
      "unload_test: %d rounds of load, record and unload, half of them without UninitializeQT; %d unloaded "
      "mid-session, half of them without UninitializeQT; 2 processes ended mid-session; %d threads before and "
      "after\n",
      2 * kRounds, kMidRounds, before);
  return 0;
}
