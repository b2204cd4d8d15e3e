/*
 * host.c: the recording benchmark's host, one C source for three builds: Quorvel.dll under
 * Wine (i686 mingw-w64, linked with the import library), the same code on 32-bit x86 Linux
 * and on x86-64 Linux (linked with libquorvel.so).
 *
 *   host RAW WIDTH HEIGHT FRAMES OUT.mov
 *
 * RAW holds FRAMES frames of WIDTH x HEIGHT pixels of 4 bytes (blue, green, red, unused),
 * rows bottom-up, as the library takes them. The host reads one frame at a time, hands it to
 * CompressFrame at 30 frames per second and finishes the movie. It prints one line:
 *
 *   wall SECONDS cpu SECONDS read SECONDS
 *
 * wall: from InitializeQT to UninitializeQT; cpu: the process's user and system time over
 * the same span (every thread); read: the part of the wall time spent reading frames, the
 * host's own work.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* clock_gettime in C99 */
#endif
#include <quorvel.h>
#include <stdio.h>
#include <stdlib.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <time.h>
#endif

enum { kFramesPerSecond = 30 };

#if defined(_WIN32)
static double WallSeconds(void) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (double)now.QuadPart / (double)frequency.QuadPart;
}

static double FileTimeSeconds(FILETIME t) {
  return (double)(((unsigned long long)t.dwHighDateTime << 32) | t.dwLowDateTime) * 1e-7;
}

static double CpuSeconds(void) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  return FileTimeSeconds(kernel) + FileTimeSeconds(user);
}
#else
static double WallSeconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

static double CpuSeconds(void) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}
#endif

static int Failed(const char* what) {
  fprintf(stderr, "host: %s failed (error %d)\n", what, GetLastErrorQT());
  return 1;
}

int main(int argc, char** argv) {
  FILE* raw;
  unsigned char* pixels;
  size_t frameBytes;
  int width, height, frames, i, status = 0;
  double wallStart, cpuStart, readSeconds = 0.0;

  if (argc != 6) {
    fprintf(stderr, "usage: host RAW WIDTH HEIGHT FRAMES OUT.mov\n");
    return 2;
  }
  width = atoi(argv[2]);
  height = atoi(argv[3]);
  frames = atoi(argv[4]);
  if (width <= 0 || height <= 0 || frames <= 0) {
    fprintf(stderr, "host: bad size or frame count\n");
    return 2;
  }
  frameBytes = (size_t)width * (size_t)height * 4;
  raw = fopen(argv[1], "rb");
  if (raw == NULL) {
    fprintf(stderr, "host: cannot open %s\n", argv[1]);
    return 1;
  }
  pixels = malloc(frameBytes);
  if (pixels == NULL) {
    fclose(raw);
    return 1;
  }

  wallStart = WallSeconds();
  cpuStart = CpuSeconds();
  if (!InitializeQT()) {
    status = Failed("InitializeQT");
  } else {
    /* Normal quality alone, a key frame at least every 2 seconds: the library's defaults. */
    if (!SetCodecParams(NULL, NULL, kFramesPerSecond << 16, 2 * kFramesPerSecond, 0, 0, 0x200, 0, 0, 0)) {
      status = Failed("SetCodecParams");
    } else if (!CreateCompressionSession(width, height)) {
      status = Failed("CreateCompressionSession");
    } else if (!CreateMovieFileQT(argv[5])) {
      fprintf(stderr, "host: cannot create %s\n", argv[5]);
      status = 1;
    } else if (!BeginMediaEditsQT(0)) {
      status = Failed("BeginMediaEditsQT");
      CloseMovieFileQT();
    } else {
      for (i = 0; i < frames && status == 0; ++i) {
        const int time = i * 1000 / kFramesPerSecond;
        const int duration = (i + 1) * 1000 / kFramesPerSecond - time;
        const double readStart = WallSeconds();
        if (fread(pixels, 1, frameBytes, raw) != frameBytes) {
          fprintf(stderr, "host: %s ends before frame %d\n", argv[1], i);
          status = 1;
          break;
        }
        readSeconds += WallSeconds() - readStart;
        if (!CompressFrame(time, duration, pixels) || GetLastErrorQT() != 0) status = Failed("CompressFrame");
      }
      if (status == 0) AnotherPassRequired(); /* completes the frames the encoder holds */
      if (status == 0 && GetLastErrorQT() != 0) status = Failed("AnotherPassRequired");
      EndMediaEditsQT();
      if (status == 0 && GetLastErrorQT() != 0) status = Failed("EndMediaEditsQT");
    }
    DestroyCompressionSession();
    UninitializeQT();
  }
  if (status == 0) {
    printf("wall %.3f cpu %.3f read %.3f\n", WallSeconds() - wallStart, CpuSeconds() - cpuStart, readSeconds);
  }
  free(pixels);
  fclose(raw);
  return status;
}
