/*
 * record.c: a complete host of the Quorvel library, in C.
 *
 * Records three seconds of a generated animation (a colour ramp with a square moving
 * across it) as an H.264 QuickTime movie, in the order the library's calls must come:
 *
 *   SetupLogText (optional), InitializeQT, SetCodecParams, CreateCompressionSession,
 *   CreateMovieFileQT, BeginMediaEditsQT, then for each pass (BeginPassQT when
 *   MultipassYES says so) CompressFrame for every frame and AnotherPassRequired,
 *   (AddMP3FileAsTrack for a sound track), then EndMediaEditsQT,
 *   DestroyCompressionSession, (FlattenMovieQT), UninitializeQT.
 *
 * Build it against an installed library:
 *   cc -std=c99 -o record record.c $(pkg-config --cflags --libs quorvel)
 * or for Windows, against the import library beside Quorvel.dll:
 *   i686-w64-mingw32-gcc -std=c99 -o record.exe record.c -I include libQuorvel.dll.a
 * or, loading Quorvel.dll at run time (LoadLibrary and GetProcAddress, no import library):
 *   i686-w64-mingw32-gcc -std=c99 -DRECORD_LOAD_AT_RUN_TIME -o record.exe record.c -I include
 * Run it:
 *   ./record OUT.mov [--multipass] [--verbose] [--sound SOUND] [--flatten]
 *   ./record --convert SOUND OUT.mov
 * With RECORD_LOAD_AT_RUN_TIME, --by-ordinal looks the operations up by their ordinals.
 */
#include <quorvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(RECORD_LOAD_AT_RUN_TIME)
#include <windows.h>
#endif

enum { kWidth = 640, kHeight = 360, kFramesPerSecond = 30, kFrames = 90 };

/* The operations this host calls: linked (the import library, or the shared library), or
 * looked up in Quorvel.dll when it is loaded at run time. */
struct Api {
  LogCallback(QUORVEL_CALL* SetupLogText)(LogCallback);
  int(QUORVEL_CALL* InitializeQT)(void);
  void(QUORVEL_CALL* UninitializeQT)(void);
  int(QUORVEL_CALL* GetLastErrorQT)(void);
  int(QUORVEL_CALL* SetCodecParams)(int*, int*, int, int, int, int, int, int, int, int);
  int(QUORVEL_CALL* CreateCompressionSession)(int, int);
  void(QUORVEL_CALL* DestroyCompressionSession)(void);
  int(QUORVEL_CALL* CreateMovieFileQT)(const char*);
  void(QUORVEL_CALL* CloseMovieFileQT)(void);
  int(QUORVEL_CALL* BeginMediaEditsQT)(int);
  int(QUORVEL_CALL* CompressFrame)(int, int, void*);
  void(QUORVEL_CALL* EndMediaEditsQT)(void);
  int(QUORVEL_CALL* MultipassYES)(void);
  int(QUORVEL_CALL* BeginPassQT)(void);
  int(QUORVEL_CALL* AnotherPassRequired)(void);
  int(QUORVEL_CALL* AddMP3FileAsTrack)(const char*);
  int(QUORVEL_CALL* ConvertMP3ToAAC)(const char*, const char*);
  int(QUORVEL_CALL* FlattenMovieQT)(const char*);
};
static struct Api api;

#if defined(RECORD_LOAD_AT_RUN_TIME)
/* Quorvel.dll exports each operation by its plain name and by its ordinal (1 to 21, in
 * alphabetical order of the names). */
static int Find(HMODULE dll, const char* name, int ordinal, int byOrdinal, FARPROC* out) {
  *out = byOrdinal ? GetProcAddress(dll, MAKEINTRESOURCEA(ordinal)) : GetProcAddress(dll, name);
  if (*out == NULL) fprintf(stderr, "record: Quorvel.dll has no %s (ordinal %d)\n", name, ordinal);
  return *out != NULL;
}
#define FIND(name, ordinal) \
  (Find(dll, #name, ordinal, byOrdinal, &found) && (memcpy(&api.name, &found, sizeof found), 1))

static int LoadApi(int byOrdinal) {
  FARPROC found;
  HMODULE dll = LoadLibraryA("Quorvel.dll");
  if (dll == NULL) {
    fprintf(stderr, "record: cannot load Quorvel.dll (error %lu)\n", (unsigned long)GetLastError());
    return 0;
  }
  return FIND(AddMP3FileAsTrack, 1) && FIND(AnotherPassRequired, 2) && FIND(BeginMediaEditsQT, 3) &&
         FIND(BeginPassQT, 4) && FIND(CloseMovieFileQT, 6) && FIND(CompressFrame, 7) && FIND(ConvertMP3ToAAC, 8) &&
         FIND(CreateCompressionSession, 9) && FIND(CreateMovieFileQT, 10) && FIND(DestroyCompressionSession, 11) &&
         FIND(EndMediaEditsQT, 13) && FIND(FlattenMovieQT, 14) && FIND(GetLastErrorQT, 15) && FIND(InitializeQT, 16) &&
         FIND(MultipassYES, 17) && FIND(SetCodecParams, 19) && FIND(SetupLogText, 20) && FIND(UninitializeQT, 21);
}
#else
static int LoadApi(int byOrdinal) {
  (void)byOrdinal;
  api.SetupLogText = SetupLogText;
  api.InitializeQT = InitializeQT;
  api.UninitializeQT = UninitializeQT;
  api.GetLastErrorQT = GetLastErrorQT;
  api.SetCodecParams = SetCodecParams;
  api.CreateCompressionSession = CreateCompressionSession;
  api.DestroyCompressionSession = DestroyCompressionSession;
  api.CreateMovieFileQT = CreateMovieFileQT;
  api.CloseMovieFileQT = CloseMovieFileQT;
  api.BeginMediaEditsQT = BeginMediaEditsQT;
  api.CompressFrame = CompressFrame;
  api.EndMediaEditsQT = EndMediaEditsQT;
  api.MultipassYES = MultipassYES;
  api.BeginPassQT = BeginPassQT;
  api.AnotherPassRequired = AnotherPassRequired;
  api.AddMP3FileAsTrack = AddMP3FileAsTrack;
  api.ConvertMP3ToAAC = ConvertMP3ToAAC;
  api.FlattenMovieQT = FlattenMovieQT;
  return 1;
}
#endif

/* The library's log lines (with --verbose): one zero-terminated line a call. */
static int QUORVEL_CALL PrintLogLine(const char* line) {
  fprintf(stderr, "%s\n", line);
  return 0;
}

/* Every call that can fail returns 0 and leaves the media layer's code for
 * GetLastErrorQT (0 when the call refused without a code, for example a call out of
 * order, or CreateMovieFileQT, which reports failure by its result alone). */
static int Failed(const char* what) {
  fprintf(stderr, "record: %s failed (error %d)\n", what, api.GetLastErrorQT());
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

/* Converts a sound file into a movie with one AAC sound track. The call returns 1 even when
 * the conversion fails: the new file tells the outcome. */
static int Convert(const char* source, const char* destination) {
  FILE* made;
  int status = 0;
  if (!api.InitializeQT()) return Failed("InitializeQT");
  if (!api.ConvertMP3ToAAC(source, destination)) {
    fprintf(stderr, "record: %s cannot be made absolute\n", source);
    status = 1;
  } else if ((made = fopen(destination, "rb")) == NULL) {
    fprintf(stderr, "record: %s was not converted\n", source);
    status = 1;
  } else {
    fclose(made);
    printf("record: converted %s into %s\n", source, destination);
  }
  api.UninitializeQT();
  return status;
}

int main(int argc, char** argv) {
  const char* path = NULL;
  const char* sound = NULL;
  const char* convert = NULL;
  int multiPass = 0, verbose = 0, flatten = 0, byOrdinal = 0;
  int i;
  unsigned char* pixels;
  int status = 0;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--multipass") == 0) {
      multiPass = 1;
    } else if (strcmp(argv[i], "--verbose") == 0) {
      verbose = 1;
    } else if (strcmp(argv[i], "--flatten") == 0) {
      flatten = 1;
    } else if (strcmp(argv[i], "--by-ordinal") == 0) {
      byOrdinal = 1;
    } else if (strcmp(argv[i], "--sound") == 0 && i + 1 < argc) {
      sound = argv[++i];
    } else if (strcmp(argv[i], "--convert") == 0 && i + 1 < argc) {
      convert = argv[++i];
    } else {
      path = argv[i];
    }
  }
  if (path == NULL) {
    fprintf(stderr,
            "usage: record OUT.mov [--multipass] [--verbose] [--sound SOUND] [--flatten]\n"
            "       record --convert SOUND OUT.mov\n");
    return 2;
  }
  if (!LoadApi(byOrdinal)) return 1;
  if (verbose) api.SetupLogText(PrintLogLine); /* may be installed at any time, also before start-up */
  if (convert != NULL) return Convert(convert, path);
  pixels = malloc((size_t)kWidth * kHeight * 4);
  if (pixels == NULL) return 1;

  if (!api.InitializeQT()) {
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
  if (!api.SetCodecParams(NULL, NULL, kFramesPerSecond << 16, 2 * kFramesPerSecond, 250, multiPass, 0x200, 1, 0, 0)) {
    status = Failed("SetCodecParams");
  } else if (!api.CreateCompressionSession(kWidth, kHeight)) {
    /* The session takes the options: every new session needs SetCodecParams again. */
    status = Failed("CreateCompressionSession");
  } else if (!api.CreateMovieFileQT((char*)path)) {
    /* Replaces a regular file at path; a missing folder, a directory, a device or FIFO,
     * or a full path over 255 bytes refuse it. */
    fprintf(stderr, "record: cannot create the movie file %s\n", path);
    status = 1;
  } else if (!api.BeginMediaEditsQT(0)) {
    status = Failed("BeginMediaEditsQT");
    api.CloseMovieFileQT(); /* abandons the movie: no playable file is left */
  } else {
    int another = 1;
    while (another && status == 0) {
      if (api.MultipassYES() && !api.BeginPassQT()) {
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
        if (!api.CompressFrame(time, duration, pixels) || api.GetLastErrorQT() != 0) {
          status = Failed("CompressFrame");
          break;
        }
      }
      /* Completes the frames the encoder still holds (also in a single pass: nothing
       * else does) and says whether the frames must be given once more. */
      another = status == 0 && api.AnotherPassRequired();
      if (status == 0 && api.GetLastErrorQT() != 0) status = Failed("AnotherPassRequired");
    }
    /* The sound of a file (MP3, AAC, WAV, AIFF ...) as the movie's sound track, before the
     * edits end; a sound longer than the video lengthens the movie. */
    if (status == 0 && sound != NULL && !api.AddMP3FileAsTrack(sound)) status = Failed("AddMP3FileAsTrack");
    /* Ends the edits and finishes the movie file: header written, file closed. */
    api.EndMediaEditsQT();
    if (status == 0 && api.GetLastErrorQT() != 0) status = Failed("EndMediaEditsQT");
  }
  api.DestroyCompressionSession();
  /* Rewrites the finished movie with its header first, so it plays while it downloads. */
  if (status == 0 && flatten && !api.FlattenMovieQT(path)) status = Failed("FlattenMovieQT");
  api.UninitializeQT();
  free(pixels);
  if (status == 0) printf("record: wrote %s (%d frames, %d x %d)\n", path, kFrames, kWidth, kHeight);
  return status;
}
