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

#if defined(QUORVEL_BUILDING_LIBRARY)
#if defined(_WIN32)
#define QUORVEL_API __declspec(dllexport)
#else
#define QUORVEL_API __attribute__((visibility("default")))
#endif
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

/* Receives one log line: zero-terminated 8-bit text, no line terminator, valid during the call. */
typedef int(QUORVEL_CALL* LogCallback)(const char* line);

/* Called for every event while the compression settings dialog is up. */
typedef void(QUORVEL_CALL* DialogCallback)(void);

/* Logging. */
QUORVEL_API LogCallback QUORVEL_CALL SetupLogText(LogCallback callback);
QUORVEL_API void QUORVEL_CALL DoLogging(char* text);

/* Start-up and errors. */
QUORVEL_API int QUORVEL_CALL InitializeQT(void);
QUORVEL_API void QUORVEL_CALL UninitializeQT(void);
QUORVEL_API int QUORVEL_CALL GetLastErrorQT(void);
QUORVEL_API void QUORVEL_CALL CleatLastErrorQT(void);

/* Compression settings: frameRate is 16.16 fixed point frames per second, quality is on the
 * codec quality scale (0x000 minimum ... 0x200 normal ... 0x3FF maximum), dataRateMode
 * 0 none, 1 (or negative) averageDataRate, greater than 1 the limits. */
QUORVEL_API int QUORVEL_CALL SetCodecParams(int* reserved1, int* reserved2, int frameRate,
                                            int keyFrameInterval, int averageDataRate,
                                            int multiPass, int quality, int dataRateMode,
                                            int limitRate1, int limitRate2);
QUORVEL_API int QUORVEL_CALL SelectCodecParams(int* reserved1, int* reserved2, int width,
                                               int height, void* pixels, HWND parent,
                                               DialogCallback callback);

/* Recording. Host frames are width x height pixels of 4 bytes (blue, green, red, unused),
 * rows bottom-up with no padding. */
QUORVEL_API int QUORVEL_CALL CreateCompressionSession(int width, int height);
QUORVEL_API void QUORVEL_CALL DestroyCompressionSession(void);
QUORVEL_API int QUORVEL_CALL CreateMovieFileQT(char* path);
QUORVEL_API void QUORVEL_CALL CloseMovieFileQT(void);
QUORVEL_API int QUORVEL_CALL BeginMediaEditsQT(int unused);
QUORVEL_API int QUORVEL_CALL CompressFrame(int displayTime, int displayDuration, void* pixels);
QUORVEL_API void QUORVEL_CALL EndMediaEditsQT(void);
QUORVEL_API int QUORVEL_CALL MultipassYES(void);
QUORVEL_API int QUORVEL_CALL BeginPassQT(void);
QUORVEL_API int QUORVEL_CALL AnotherPassRequired(void);

/* Audio and finishing. */
QUORVEL_API int QUORVEL_CALL AddMP3FileAsTrack(char* path);
QUORVEL_API int QUORVEL_CALL ConvertMP3ToAAC(char* sourcePath, char* destinationPath);
QUORVEL_API int QUORVEL_CALL FlattenMovieQT(char* path);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
