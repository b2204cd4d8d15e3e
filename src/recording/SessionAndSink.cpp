// Creating and releasing the compression session, and the encoded-frame sink.
#include "recording/SessionAndSink.h"

#include <cstdlib>

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/Movies.h"

namespace quorvel {

namespace {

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

// The largest frame side a movie track can describe: track sizes are signed 16-bit numbers.
constexpr int kMaxFrameSide = 32767;

}  // namespace

OSStatus createCompressionSession(int width, int height, CodecType codecType, TimeScale timeScale,
                                  ICMEncodedFrameOutputCallback outputCallback, void* outputRefCon,
                                  ICMCompressionSessionRef* sessionOut, ICMCompressionSessionOptionsRef& options) {
  LogMessage("%s enter", LogName::createCompressionSession);
  // A size no frame can have is refused before any arithmetic is done with it, as the
  // compressor refuses the sizes it cannot encode.
  OSStatus err = paramErr;
  if (width >= 1 && height >= 1 && width <= kMaxFrameSide && height <= kMaxFrameSide) {
    CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SetNumber(attributes, "Width", kCFNumberIntType, width);
    SetNumber(attributes, "Height", kCFNumberIntType, height);
    SetNumber(attributes, "PixelFormatType", kCFNumberSInt32Type, static_cast<SInt32>(k2vuyPixelFormat));
    SetTrue(attributes, "CGBitmapContextCompatibility");
    SetTrue(attributes, "CGImageCompatibility");

    ICMEncodedFrameOutputRecord record = {outputCallback, outputRefCon, nullptr};
    err = ICMCompressionSessionCreate(nullptr, width, height, codecType, timeScale, options, attributes, &record,
                                      sessionOut);
    CFRelease(attributes);
  }
  RecordError(err);
  // The frame rate the host expects decides the video media's time scale at the end.
  Fixed rate = 0;
  if (err != noErr || ICMCompressionSessionOptionsGetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                              kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate,
                                                              sizeof rate, &rate, nullptr) != noErr) {
    rate = 0;
  }
  if (err == noErr) libraryState.expectedFrameRate = rate;
  ICMCompressionSessionOptionsRelease(options);
  options = nullptr;
  LogExit(LogName::createCompressionSession);
  return err;
}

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
  OSErr added = AddMediaSample2(
      libraryState.videoMedia, ICMEncodedFrameGetDataPtr(frame), ICMEncodedFrameGetDataSize(frame),
      ICMEncodedFrameGetDecodeDuration(frame), ICMEncodedFrameGetDisplayOffset(frame),
      reinterpret_cast<SampleDescriptionHandle>(description), 1, ICMEncodedFrameGetMediaSampleFlags(frame), nullptr);
  RecordError(added);
  return added;
}

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL CreateCompressionSession(int width, int height) {
  CallFrame frame(LogName::CreateCompressionSession, Requires::Options);
  if (!frame) return 0;
  LibraryState& s = libraryState;
  // The row scratch of an open span belongs to the session it was made for: the span
  // takes no more frames until a new span start makes buffers for the new session.
  std::free(s.planarFrame);
  s.planarFrame = nullptr;
  // A session still there would be lost when the new one takes its place.
  if (s.compressionSession != nullptr) ICMCompressionSessionRelease(s.compressionSession);
  s.compressionSession = nullptr;
  OSStatus err =
      createCompressionSession(width, height, kH264CodecType, libraryState.movieTimeScale, EncodedFrameOutputProc,
                               nullptr, &libraryState.compressionSession, libraryState.sessionOptions);
  if (err != noErr) return frame.Fail(err);
  libraryState.frameWidth = width;
  libraryState.frameHeight = height;
  return frame.Succeed();
}

QUORVEL_API void QUORVEL_CALL DestroyCompressionSession(void) {
  CallFrame frame(LogName::DestroyCompressionSession, Requires::Nothing, LastError::Kept);
  if (!frame) return;
  if (libraryState.compressionSession != nullptr) ICMCompressionSessionRelease(libraryState.compressionSession);
  libraryState.compressionSession = nullptr;
  frame.Exit();
}

}  // extern "C"
