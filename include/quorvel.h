/*
 * Quorvel: records H.264 QuickTime movies from raw 32-bit RGB frames.
 *
 * All operations are called from one thread at a time; one made while another is still
 * inside the library returns 0, and GetLastErrorQT on its thread gives fBsyErr (-47).
 * Operations that report success return 1 for success (or yes) and 0 for failure, refusal
 * (or no); GetLastErrorQT gives the media layer's last error code. Times count thousandths
 * of a second; data rates count units of 1024 bytes per second.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#if defined(_WIN32) && !defined(_WIN64)
#define QUORVEL_CALL __stdcall
#else
#define QUORVEL_CALL
#endif

/* On Windows the module definition (exports/quorvel.def) names the exports and their
 * ordinals; hosts link the import library. */
#if defined(QUORVEL_BUILDING_LIBRARY) && !defined(_WIN32)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

#if defined(_WIN32)
#include <windows.h>
#else
typedef struct HWND__* HWND;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes GetLastErrorQT gives, named (the media layer's own name in brackets). Codes not
 * listed here may appear too; 0 is none. */
enum QuorvelError {
  QUORVEL_NO_ERROR = 0,
  QUORVEL_ERR_DISK_FULL = -34,           /* dskFulErr: no space left, or the file size limit */
  QUORVEL_ERR_IO = -36,                  /* ioErr: the file system failed a read or write */
  QUORVEL_ERR_BAD_NAME = -37,            /* bdNamErr: a name the file system refuses */
  QUORVEL_ERR_FILE_NOT_FOUND = -43,      /* fnfErr: no file at the path */
  QUORVEL_ERR_WRITE_PROTECTED = -44,     /* wPrErr: a read-only file system */
  QUORVEL_ERR_BUSY = -47,                /* fBsyErr: another call was inside the library */
  QUORVEL_ERR_DUPLICATE_NAME = -48,      /* dupFNErr: a file or directory is in the way */
  QUORVEL_ERR_PARAM = -50,               /* paramErr: an argument was refused */
  QUORVEL_ERR_PERMISSION = -54,          /* permErr: no permission for the file */
  QUORVEL_ERR_WRITE_PERMISSION = -61,    /* wrPermErr: no permission to write */
  QUORVEL_ERR_OUT_OF_MEMORY = -108,      /* memFullErr */
  QUORVEL_ERR_NO_DIRECTORY = -120,       /* dirNFErr: a folder of the path is missing */
  QUORVEL_ERR_USER_CANCELED = -128,      /* userCanceledErr */
  QUORVEL_ERR_INVALID_DURATION = -2014,  /* invalidDuration: no frame, or times past 2^31 - 1 */
  QUORVEL_ERR_INVALID_TIME = -2015,      /* invalidTime: a frame time out of order or range */
  QUORVEL_ERR_NO_MOVIE_FOUND = -2048,    /* noMovieFound: not a movie or sound file */
  QUORVEL_ERR_CODEC = -8960,             /* codecErr: the encoder failed */
  QUORVEL_ERR_NO_CODEC = -8961,          /* noCodecErr: no codec for the data */
  QUORVEL_ERR_INVALID_ARGUMENT = -6661,  /* kCVReturnInvalidArgument */
  QUORVEL_ERR_ALLOCATION_FAILED = -6662, /* kCVReturnAllocationFailed */
  QUORVEL_ERR_INVALID_SIZE = -6681       /* kCVReturnInvalidSize: a frame size refused */
};

/* Receives one log line: zero-terminated 8-bit text, no line terminator, valid during the call. */
typedef int(QUORVEL_CALL* LogCallback)(const char* line);

/* Called for every event while the compression settings dialog is up. */
typedef void(QUORVEL_CALL* DialogCallback)(void);

/* Each operation below: what it returns, when it fails, and the error it leaves for
 * GetLastErrorQT ("error 0": a failure told by the result alone). A refused call (its guard:
 * the state it needs is missing) returns 0 and leaves error 0. */

/* Logging. Paths and texts are 8-bit strings; the library never writes into them. */
/* Installs callback (NULL: logging off) and returns it; cannot fail; the error is untouched.
 * May be called from any thread; a line being written meanwhile goes to the old callback. */
QUORVEL_API LogCallback QUORVEL_CALL SetupLogText(LogCallback callback);
/* Writes its enter and exit lines (text is not read); cannot fail; the error is untouched. */
QUORVEL_API void QUORVEL_CALL DoLogging(const char* text);

/* Start-up and errors. */
/* 1: the media layer started (calls nest); 0: it could not start, the error says why. */
QUORVEL_API int QUORVEL_CALL InitializeQT(void);
/* Stops the media layer at the last nested call, releasing the session and options; error 0. */
QUORVEL_API void QUORVEL_CALL UninitializeQT(void);
/* The error left by the last call that records one (0: none); on the calling thread for
 * QUORVEL_ERR_BUSY. Cannot fail. */
QUORVEL_API int QUORVEL_CALL GetLastErrorQT(void);
/* Sets the error to 0; cannot fail. */
QUORVEL_API void QUORVEL_CALL CleatLastErrorQT(void);

/* Compression settings: frameRate is 16.16 fixed point frames per second, quality is on the
 * codec quality scale (0x000 minimum ... 0x200 normal ... 0x3FF maximum), dataRateMode
 * 0 none, 1 (or negative) averageDataRate, greater than 1 the limits.
 * The options are consumed by the next CreateCompressionSession, whether it succeeds or
 * fails: after a failed CreateCompressionSession (also with width and height 0) and after
 * DestroyCompressionSession, every CreateCompressionSession returns 0 with error 0 until
 * SetCodecParams (or SelectCodecParams) is called again. */
/* 1: options ready for the next session; 0: not started (error 0) or the values refused
 * (the error says why; the options held before are released). */
QUORVEL_API int QUORVEL_CALL SetCodecParams(int* reserved1, int* reserved2, int frameRate,
                                            int keyFrameInterval, int averageDataRate,
                                            int multiPass, int quality, int dataRateMode,
                                            int limitRate1, int limitRate2);
/* 1: the user accepted the dialog, options ready; 0: cancelled, no display, or not started
 * (error 0, told by the result alone). */
QUORVEL_API int QUORVEL_CALL SelectCodecParams(int* reserved1, int* reserved2, int width,
                                               int height, void* pixels, HWND parent,
                                               DialogCallback callback);

/* Recording. Host frames are width x height pixels of 4 bytes (blue, green, red, unused),
 * rows bottom-up with no padding. */
/* 1: the H.264 session exists for frames of width x height; 0: no options (error 0) or the
 * encoder refused the size or settings (the error says why). Consumes the options. */
QUORVEL_API int QUORVEL_CALL CreateCompressionSession(int width, int height);
/* Releases the session (in any state); cannot fail; the error is untouched. */
QUORVEL_API void QUORVEL_CALL DestroyCompressionSession(void);
/* 1: the movie file exists at path with its video track, an existing file replaced; 0: no
 * session, a full path over 255 bytes, or the file cannot be made (error 0: the result alone). */
QUORVEL_API int QUORVEL_CALL CreateMovieFileQT(const char* path);
/* Abandons the unfinished movie and removes its file; cannot fail; error 0. */
QUORVEL_API void QUORVEL_CALL CloseMovieFileQT(void);
/* 1: frames may be given; 0: no movie, or its buffers could not be made (the error says why). */
QUORVEL_API int QUORVEL_CALL BeginMediaEditsQT(int unused);
/* 1: the frame went to the encoder; 0: no media edits, NULL pixels (QUORVEL_ERR_PARAM) or
 * the encoder or the file failed (the error says why, QUORVEL_ERR_DISK_FULL for no space).
 * A frame written during the call that could not be stored leaves its error even with 1. */
QUORVEL_API int QUORVEL_CALL CompressFrame(int displayTime, int displayDuration, void* pixels);
/* Finishes the movie file (no result): the error is 0 when the movie is whole, else it says
 * why (QUORVEL_ERR_INVALID_DURATION: no frame, or times past 2^31 - 1 thousandths). */
QUORVEL_API void QUORVEL_CALL EndMediaEditsQT(void);
/* 1: the session encodes in more than one pass; 0: it does not, or no media edits; error 0. */
QUORVEL_API int QUORVEL_CALL MultipassYES(void);
/* 1: a pass has begun; 0: no media edits, or the pass could not begin (the error says why). */
QUORVEL_API int QUORVEL_CALL BeginPassQT(void);
/* Completes the pass's frames. 1: another pass follows; 0: none does (error 0), or the passes
 * cannot go on (the error says why); a frame that could not be stored leaves its error. */
QUORVEL_API int QUORVEL_CALL AnotherPassRequired(void);

/* Audio and finishing. */
/* 1: the sound of the file at path is a new sound track of the movie; 0: no media edits
 * (error 0), the file cannot be opened or read (the error says why), or it is not one sound
 * track (error 0). The video is unaffected either way. */
QUORVEL_API int QUORVEL_CALL AddMP3FileAsTrack(const char* path);
/* 1 unless sourcePath cannot be made absolute (0); the outcome is told by the destination,
 * a new movie only when the conversion succeeded; the error is untouched. */
QUORVEL_API int QUORVEL_CALL ConvertMP3ToAAC(const char* sourcePath, const char* destinationPath);
/* 1: the movie at path is flattened in place; 0: it is unchanged (the error says why when it
 * could not be opened, else error 0). */
QUORVEL_API int QUORVEL_CALL FlattenMovieQT(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
