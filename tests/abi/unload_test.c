/*
 * libquorvel.so loaded with dlopen, a recording started with frames queued in its session,
 * and dlclose called while that session lives: the library's threads go on running its code,
 * so the library must stay loaded. The process lives on, a later dlopen finds the library
 * still loaded and records a whole movie with it, and a process that ends with a session
 * alive (after dlclose or not) ends at once with its own exit code.
 *   unload_test LIBQUORVEL.so   (its movies in a folder of its own under TMPDIR, removed after)
 */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvel.h"

typedef int (*IntCall)(void);
typedef void (*VoidCall)(void);
typedef int (*IntArgCall)(int);
typedef int (*PathCall)(const char*);
typedef int (*SizeCall)(int, int);
typedef int (*FrameCall)(int, int, void*);
typedef int (*ParamsCall)(int*, int*, int, int, int, int, int, int, int, int);

enum { kWidth = 640, kHeight = 360, kFrames = 30, kQueuedFrames = 40, kRounds = 3 };

static const char* library;

static void* Find(void* handle, const char* name) {
  void* found = dlsym(handle, name);
  if (found == NULL) {
    fprintf(stderr, "unload_test: no %s\n", name);
    exit(1);
  }
  return found;
}

static void* Load(void) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "unload_test: cannot load %s: %s\n", library, dlerror());
    exit(1);
  }
  return handle;
}

/* Starts a recording and queues kQueuedFrames different frames, leaving the session, the
 * movie and its media edits open; 0 when it worked. */
static int StartRecording(void* handle, const char* path, unsigned char* pixels) {
  IntCall initialize = (IntCall)Find(handle, "InitializeQT");
  ParamsCall setParams = (ParamsCall)Find(handle, "SetCodecParams");
  SizeCall createSession = (SizeCall)Find(handle, "CreateCompressionSession");
  PathCall createMovie = (PathCall)Find(handle, "CreateMovieFileQT");
  IntArgCall beginEdits = (IntArgCall)Find(handle, "BeginMediaEditsQT");
  FrameCall compress = (FrameCall)Find(handle, "CompressFrame");
  int i;
  if (!initialize() || !setParams(NULL, NULL, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0) || !createSession(kWidth, kHeight) ||
      !createMovie(path) || !beginEdits(0)) {
    return 1;
  }
  for (i = 0; i < kQueuedFrames; ++i) {
    pixels[(size_t)i * 4 * 97 % ((size_t)kWidth * kHeight * 4)] ^= 0xFF;
    if (!compress(i * 33, 33, pixels)) return 1;
  }
  return 0;
}

/* A whole recording, ended with UninitializeQT; 0 when it worked. */
static int RecordWhole(void* handle, const char* path, unsigned char* pixels) {
  VoidCall uninitialize = (VoidCall)Find(handle, "UninitializeQT");
  IntCall anotherPass = (IntCall)Find(handle, "AnotherPassRequired");
  VoidCall endEdits = (VoidCall)Find(handle, "EndMediaEditsQT");
  VoidCall destroySession = (VoidCall)Find(handle, "DestroyCompressionSession");
  IntCall lastError = (IntCall)Find(handle, "GetLastErrorQT");
  FrameCall compress = (FrameCall)Find(handle, "CompressFrame");
  int failed = StartRecording(handle, path, pixels), i;
  for (i = kQueuedFrames; i < kQueuedFrames + kFrames && !failed; ++i) failed = !compress(i * 33, 33, pixels);
  if (!failed) anotherPass();
  endEdits();
  if (lastError() != 0) failed = 1;
  destroySession();
  uninitialize();
  return failed;
}

/* The child: a recording with frames queued when the process ends, after dlclose or not. */
static int ExitMidSession(int unloads, const char* path) {
  unsigned char* pixels = calloc((size_t)kWidth * kHeight, 4);
  void* handle;
  if (pixels == NULL) return 1;
  handle = Load();
  if (StartRecording(handle, path, pixels) != 0) return 2;
  if (unloads) dlclose(handle);
  return 7; /* through exit() and the library's destructors, the session alive */
}

/* This program again, as a child that ends with a session alive (after dlclose or not): its
 * exit status, or -1 when it did not end within a minute or ended by a signal. A new program
 * rather than a fork, which would copy this process's library threads' locks as they are. */
static int RunChild(int unloads, const char* path) {
  int status = 0;
  const pid_t child = fork();
  if (child == 0) {
    char* const arguments[] = {(char*)"unload_test", (char*)library,
                               (char*)(unloads ? "--unload-then-exit" : "--exit-mid-session"), (char*)path, NULL};
    alarm(60);
    execv("/proc/self/exe", arguments);
    _exit(127);
  }
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
  char folder[4000], cut[4096], whole[4096];
  const char* temporary = getenv("TMPDIR");
  unsigned char* pixels = calloc((size_t)kWidth * kHeight, 4);
  struct stat info;
  int round, status;
  if (argc == 4 && pixels != NULL) {
    library = argv[1];
    if (strcmp(argv[2], "--exit-mid-session") == 0) return ExitMidSession(0, argv[3]);
    if (strcmp(argv[2], "--unload-then-exit") == 0) return ExitMidSession(1, argv[3]);
  }
  if (argc != 2 || pixels == NULL) {
    fprintf(stderr, "usage: unload_test LIBQUORVEL.so\n");
    return 2;
  }
  library = argv[1];
  snprintf(folder, sizeof folder, "%s/unload-test-XXXXXX", temporary != NULL && *temporary ? temporary : "/tmp");
  if (mkdtemp(folder) == NULL) {
    perror("unload_test: mkdtemp");
    return 1;
  }
  snprintf(cut, sizeof cut, "%s/unload-cut.mov", folder);
  snprintf(whole, sizeof whole, "%s/unload-whole.mov", folder);
  for (round = 0; round < kRounds; ++round) {
    void* handle = Load();
    if (StartRecording(handle, cut, pixels) != 0) {
      fprintf(stderr, "unload_test: round %d: the recording did not start\n", round);
      return 1;
    }
    dlclose(handle);
    usleep(300 * 1000); /* the session's threads go on encoding the queued frames */
    handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle == NULL) {
      fprintf(stderr, "unload_test: round %d: the library was unloaded under its session\n", round);
      return 1;
    }
    dlclose(handle);
    handle = Load();
    if (RecordWhole(handle, whole, pixels) != 0) {
      fprintf(stderr, "unload_test: round %d: no whole recording after the unload\n", round);
      return 1;
    }
    dlclose(handle);
    if (stat(whole, &info) != 0 || info.st_size < 1000) {
      fprintf(stderr, "unload_test: round %d: no movie\n", round);
      return 1;
    }
  }
  for (round = 0; round < 2; ++round) {
    status = RunChild(round, cut);
    if (status != 7) {
      fprintf(stderr, "unload_test: a process ending with a session alive%s exited with %d, not 7\n",
              round ? " after dlclose" : "", status);
      return 1;
    }
  }
  unlink(cut);
  unlink(whole);
  rmdir(folder);
  free(pixels);
  printf("unload_test: %d unloads with a live session, then whole recordings; 2 exits mid-session\n", kRounds);
  return 0;
}
