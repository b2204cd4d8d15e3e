/*
 * record.c: a complete host of the Quorvel library, in C.
 *
 * Records three seconds of a generated animation (a colour ramp with a square moving
 * across it) as an H.264 QuickTime movie, in the order the library's calls must come:
 *
 *   SetupLogText (optional), InitializeQT, SetCodecParams, CreateCompressionSession,
 *   CreateMovieFileQT, BeginMediaEditsQT, then for each pass (BeginPassQT when
 *   MultipassYES says so) CompressFrame for every frame and AnotherPassRequired,
 *   then EndMediaEditsQT, DestroyCompressionSession, UninitializeQT.
 *
 * Build it against an installed library:
 *   cc -std=c99 -o record record.c $(pkg-config --cflags --libs quorvel)
 * Run it:
 *   ./record OUT.mov [--multipass] [--verbose]
 */
#include <quorvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kWidth = 640, kHeight = 360, kFramesPerSecond = 30, kFrames = 90 };

/* The library's log lines (with --verbose): one zero-terminated line a call. */
static int QUORVEL_CALL PrintLogLine(const char* line) {
  fprintf(stderr, "%s\n", line);
  return 0;
}

/* Every call that can fail returns 0 and leaves the media layer's code for
 * GetLastErrorQT (0 when the call refused without a code, for example a call out of
 * order, or CreateMovieFileQT, which reports failure by its result alone). */
static int Failed(const char* what) {
  fprintf(stderr, "record: %s failed (error %d)\n", what, GetLastErrorQT());
  return 1;
}

/* One frame: width x height pixels of 4 bytes (blue, green, red, unused), rows bottom-up:
 * the first row in memory is the bottom row of the picture. */
static void DrawFrame(unsigned char* pixels, int index) {
  const int square = kHeight / 4;
  const int left = (index * 6) % (kWidth - square);
  int x, y;
  for (y = 0; y < kHeight; ++y) {
    unsigned char* row = pixels + (size_t)(kHeight - 1 - y) * kWidth * 4; /* picture row y */
    for (x = 0; x < kWidth; ++x) {
      unsigned char* p = row + (size_t)x * 4;
      const int inSquare = x >= left && x < left + square && y >= square && y < 2 * square;
      p[0] = inSquare ? 255 : (unsigned char)(x * 255 / kWidth);  /* blue */
      p[1] = inSquare ? 255 : (unsigned char)(y * 255 / kHeight); /* green */
      p[2] = inSquare ? 255 : (unsigned char)(index * 2);         /* red */
      p[3] = 0;                                                   /* not read */
    }
  }
}

int main(int argc, char** argv) {
  const char* path = NULL;
  int multiPass = 0;
  int i;
  unsigned char* pixels;
  int status = 0;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--multipass") == 0) {
      multiPass = 1;
    } else if (strcmp(argv[i], "--verbose") == 0) {
      SetupLogText(PrintLogLine); /* may be installed at any time, also before start-up */
    } else {
      path = argv[i];
    }
  }
  if (path == NULL) {
    fprintf(stderr, "usage: record OUT.mov [--multipass] [--verbose]\n");
    return 2;
  }
  pixels = malloc((size_t)kWidth * kHeight * 4);
  if (pixels == NULL) return 1;

  if (!InitializeQT()) {
    free(pixels);
    return Failed("InitializeQT");
  }

  /* SetCodecParams(reserved, reserved, frameRate, keyFrameInterval, averageDataRate,
   *                multiPass, quality, dataRateMode, limitRate1, limitRate2):
   *  - the two reserved pointers are neither read nor written: pass NULL;
   *  - frameRate: frames per second in 16.16 fixed point (30 << 16; 29.97 is 1964113);
   *  - keyFrameInterval: at most this many frames from one key frame to the next;
   *  - averageDataRate: the average data rate in units of 1024 bytes per second, used when
   *    dataRateMode is 1 (or negative);
   *  - multiPass: 1 analyses every frame in a first pass, then encodes in a second;
   *  - quality: 0x000 (least) ... 0x100 (low) ... 0x200 (normal) ... 0x300 (high) ...
   *    0x3FF (max), the codec quality scale;
   *  - dataRateMode: 0 quality alone, 1 (or negative) the average rate, above 1 the limits;
   *  - limitRate1, limitRate2: with dataRateMode above 1, data rates (units of 1024 bytes
   *    per second) that the movie may not exceed; the second one is the rate no one-second
   *    window goes over (0 for no limit).
   * Here: normal quality, a key frame at least every 2 seconds, 250 KiB/s on average. */
  if (!SetCodecParams(NULL, NULL, kFramesPerSecond << 16, 2 * kFramesPerSecond, 250, multiPass, 0x200, 1, 0, 0)) {
    status = Failed("SetCodecParams");
  } else if (!CreateCompressionSession(kWidth, kHeight)) {
    /* The session takes the options: every new session needs SetCodecParams again. */
    status = Failed("CreateCompressionSession");
  } else if (!CreateMovieFileQT((char*)path)) {
    /* Replaces a regular file at path; a missing folder, a directory, a device or FIFO,
     * or a full path over 255 bytes refuse it. */
    fprintf(stderr, "record: cannot create the movie file %s\n", path);
    status = 1;
  } else if (!BeginMediaEditsQT(0)) {
    status = Failed("BeginMediaEditsQT");
    CloseMovieFileQT(); /* abandons the movie: no playable file is left */
  } else {
    int another = 1;
    while (another && status == 0) {
      if (MultipassYES() && !BeginPassQT()) {
        status = Failed("BeginPassQT");
        break;
      }
      for (i = 0; i < kFrames; ++i) {
        /* Display time and duration in thousandths of a second; summing rounded
         * durations would drift, so each time is computed from the frame's index. */
        const int time = i * 1000 / kFramesPerSecond;
        const int duration = (i + 1) * 1000 / kFramesPerSecond - time;
        DrawFrame(pixels, i);
        /* An encoded frame that could not be written shows in the last error even when
         * the frame itself was accepted. */
        if (!CompressFrame(time, duration, pixels) || GetLastErrorQT() != 0) {
          status = Failed("CompressFrame");
          break;
        }
      }
      /* Completes the frames the encoder still holds (also in a single pass: nothing
       * else does) and says whether the frames must be given once more. */
      another = status == 0 && AnotherPassRequired();
      if (status == 0 && GetLastErrorQT() != 0) status = Failed("AnotherPassRequired");
    }
    /* Ends the edits and finishes the movie file: header written, file closed. */
    EndMediaEditsQT();
    if (status == 0 && GetLastErrorQT() != 0) status = Failed("EndMediaEditsQT");
  }
  DestroyCompressionSession();
  UninitializeQT();
  free(pixels);
  if (status == 0) printf("record: wrote %s (%d frames, %d x %d)\n", path, kFrames, kWidth, kHeight);
  return status;
}
