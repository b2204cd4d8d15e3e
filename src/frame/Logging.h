// Log lines to the host's callback, and the fixed names operations log under.
#pragma once

namespace quorvel {

// Writes one line from a printf-style format to the host's callback, cut to 16383
// characters. Nothing is formatted when no callback is installed. Returns the callback's
// result, or 0 without a callback.
int LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The names operations identify themselves by in their lines.
namespace LogName {
inline constexpr char InitializeQT[] = "?InitializeQT@@YGHXZ";
inline constexpr char UninitializeQT[] = "?UninitializeQT@@YGXXZ";
inline constexpr char DoLogging[] = "?DoLogging@@YGXPAD@Z";
inline constexpr char SetCodecParams[] = "?SetCodecParams@@YGHPAH0HHHHHHHH@Z";
inline constexpr char EnableMultiPassWithTemporaryFile[] =
    "?EnableMultiPassWithTemporaryFile@@YAJPAUOpaqueICMCompressionSessionOptions@@PAPAUOpaqueICMMultiPassStorage@@@Z";
inline constexpr char SelectCodecParams[] = "?SelectCodecParams@@YGHPAH0HHPAXPAUHWND__@@P6GXXZ@Z";
inline constexpr char GrabCSessionOptionsFromStdCompression[] =
    "?GrabCSessionOptionsFromStdCompression@@YAPAUOpaqueICMCompressionSessionOptions@@PAVTVLBitmap@@PAUHWND__@@P6GXXZ@Z";
inline constexpr char CreateCompressionSession[] = "?CreateCompressionSession@@YGHHH@Z";
inline constexpr char createCompressionSession[] =
    "?createCompressionSession@@YAJHHKJP6AJPAXPAUOpaqueICMCompressionSession@@JPBUOpaqueICMEncodedFrame@@0@Z0PAPAU1@AAPAUOpaqueICMCompressionSessionOptions@@@Z";
inline constexpr char DestroyCompressionSession[] = "?DestroyCompressionSession@@YGXXZ";
inline constexpr char CreateMovieFileQT[] = "?CreateMovieFileQT@@YGHPAD@Z";
inline constexpr char CloseMovieFileQT[] = "?CloseMovieFileQT@@YGXXZ";
inline constexpr char BeginMediaEditsQT[] = "?BeginMediaEditsQT@@YGHH@Z";
inline constexpr char CompressFrame[] = "?CompressFrame@@YGHHHPAX@Z";
inline constexpr char EndMediaEditsQT[] = "?EndMediaEditsQT@@YGXXZ";
inline constexpr char BeginPassQT[] = "?BeginPassQT@@YGHXZ";
inline constexpr char AnotherPassRequired[] = "?AnotherPassRequired@@YGHXZ";
inline constexpr char AddMP3FileAsTrack[] = "?AddMP3FileAsTrack@@YGHPAD@Z";
inline constexpr char FlattenMovieQT[] = "?FlattenMovieQT@@YGHPAD@Z";
inline constexpr char QTSave_FlattenMovie[] = "?QTSave_FlattenMovie@@YAFPAPAUMovieType@@PAUFSSpec@@@Z";
}  // namespace LogName

// The exit lines, written after an operation's work.
void LogExit(const char* logName);            // "%s exit"
void LogExitWithTrue(const char* logName);    // "%s exit with true"
void LogExitWithFalse(const char* logName);   // "%s exit with false"

}  // namespace quorvel
