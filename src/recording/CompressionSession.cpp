// Creating and releasing the compression session, and the encoded-frame sink.
#include "recording/CompressionSession.h"

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/Movies.h"

namespace {

// The dictionary must use the CFType callbacks: it then retains key and number, so both local
// references are released here. CFNumberCreate reads through &value, so type has to name a 32-bit
// integer.
void SetNumber(CFMutableDictionaryRef dict, const char* key, CFNumberType type, SInt32 value) {
  CFStringRef keyString = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingASCII);
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, type, &value);
  CFDictionarySetValue(dict, keyString, number);
  CFRelease(number);
  CFRelease(keyString);
}

void SetTrue(CFMutableDictionaryRef dict, const char* key) {
  CFStringRef keyString = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingASCII);
  CFDictionarySetValue(dict, keyString, kCFBooleanTrue);
  CFRelease(keyString);
}

}  // namespace

// Consumes options: the reference is released and the caller's variable set to null whether or not
// creation succeeds, so each further session needs options set anew.
OSStatus createCompressionSession(int width, int height, CodecType codecType, TimeScale timeScale,
                                  ICMEncodedFrameOutputCallback outputCallback, void* outputRefCon,
                                  ICMCompressionSessionRef* sessionOut, ICMCompressionSessionOptionsRef& options) {
  LogMessage("%s enter", LogName::createCompressionSession);
  CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
  SetNumber(attributes, "Width", kCFNumberIntType, width);
  SetNumber(attributes, "Height", kCFNumberIntType, height);
  // Has to match what CompressFrame writes: ConvertFrameTo2vuy fills buffers taken from this
  // session's pool.
  SetNumber(attributes, "PixelFormatType", kCFNumberSInt32Type, static_cast<SInt32>(k2vuyPixelFormat));
  SetTrue(attributes, "CGBitmapContextCompatibility");
  SetTrue(attributes, "CGImageCompatibility");

  ICMEncodedFrameOutputRecord record = {outputCallback, outputRefCon, nullptr};
  OSStatus err = ICMCompressionSessionCreate(nullptr, width, height, codecType, timeScale, options, attributes,
                                             &record, sessionOut);
  RecordError(err);
  CFRelease(attributes);
  ICMCompressionSessionOptionsRelease(options);
  options = nullptr;
  LogExit(LogName::createCompressionSession);
  return err;
}

// Runs for each encoded frame and appends it to the open movie's media. The target comes from
// libraryState, not from the refCon, so it follows CreateMovieFileQT, which sets videoMedia, and
// the calls that end or abandon a movie, which clear it. Each failure is both recorded and
// returned to the session.
OSStatus EncodedFrameOutputProc(void* /*refCon*/, ICMCompressionSessionRef /*session*/, OSStatus status,
                                ICMEncodedFrameRef frame, void* /*reserved*/) {
  // A frame that arrives with an error, or while no movie takes samples, is not added.
  if (status != noErr) {
    RecordError(status);
    return status;
  }
  if (libraryState.videoMedia == nullptr) {
    RecordError(invalidMedia);
    return invalidMedia;
  }
  ImageDescriptionHandle description = nullptr;
  OSStatus err = ICMEncodedFrameGetImageDescription(frame, &description);
  if (err != noErr) {
    RecordError(err);
    return err;
  }
  // Times pass unscaled because session and media are both created with movieTimeScale: a duration
  // of 40 means 40/1000 s in each. The display offset carries the gap between decode and display
  // order.
  OSErr added = AddMediaSample2(libraryState.videoMedia, ICMEncodedFrameGetDataPtr(frame),
                                ICMEncodedFrameGetDataSize(frame), ICMEncodedFrameGetDecodeDuration(frame),
                                ICMEncodedFrameGetDisplayOffset(frame),
                                reinterpret_cast<SampleDescriptionHandle>(description), 1,
                                ICMEncodedFrameGetMediaSampleFlags(frame), nullptr);
  RecordError(added);
  return added;
}

extern "C" {

QUORVEL_API int QUORVEL_CALL CreateCompressionSession(int width, int height) {
  if (!EnterCall(LogName::CreateCompressionSession, Requires::Options)) return 0;
  libraryState.planarFrame = nullptr;
  OSStatus err = createCompressionSession(width, height, kH264CodecType, libraryState.movieTimeScale,
                                          EncodedFrameOutputProc, nullptr, &libraryState.compressionSession,
                                          libraryState.sessionOptions);
  if (err != noErr) {
    RecordError(err);
    LogExitWithFalse(LogName::CreateCompressionSession);
    return 0;
  }
  // The size is stored only after success, so a failed call keeps the previous one. SpanBuffersFit
  // compares it with the span's size: after a span begun at 640x480, a new 1280x720 session makes
  // CompressFrame fail with paramErr until a span is begun again.
  libraryState.frameWidth = width;
  libraryState.frameHeight = height;
  LogExitWithTrue(LogName::CreateCompressionSession);
  return 1;
}

// Works without EnterCall, and a null session is skipped, so a repeated call only logs. Clearing
// the pointer matters beyond this function: UninitializeQT and Reset release whatever non-null
// session they find. Session options and the stored frame size stay as they are.
QUORVEL_API void QUORVEL_CALL DestroyCompressionSession(void) {
  LogMessage("%s enter", LogName::DestroyCompressionSession);
  if (libraryState.compressionSession != nullptr) ICMCompressionSessionRelease(libraryState.compressionSession);
  libraryState.compressionSession = nullptr;
  LogExit(LogName::DestroyCompressionSession);
}

}  // extern "C"
