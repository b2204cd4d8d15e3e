// The media edit span: frames are converted into the span's pixel buffer and handed to
// the compression session; the end of the span finishes the movie file.
#include <cstdlib>
#include <cstring>

#include "conversion/ColourTables.h"
#include "conversion/FrameConversion.h"
#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"

namespace quorvel {

namespace {

// Takes the span's one pixel buffer from the session's pool and locks it for the span.
OSStatus TakePixelBuffer() {
  CVPixelBufferPoolRef pool = ICMCompressionSessionGetPixelBufferPool(libraryState.compressionSession);
  if (pool == nullptr) return kCVReturnInvalidArgument;
  libraryState.pixelBuffer = nullptr;
  CVReturn err = CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &libraryState.pixelBuffer);
  if (err != kCVReturnSuccess || libraryState.pixelBuffer == nullptr) {
    return err != kCVReturnSuccess ? err : kCVReturnPoolAllocationFailed;
  }
  libraryState.pixelRowBytes = static_cast<SInt32>(CVPixelBufferGetBytesPerRow(libraryState.pixelBuffer));
  err = CVPixelBufferLockBaseAddress(libraryState.pixelBuffer, 0);
  libraryState.pixelBase = static_cast<UInt8*>(CVPixelBufferGetBaseAddress(libraryState.pixelBuffer));
  if (err != kCVReturnSuccess || libraryState.pixelBase == nullptr) {
    CVPixelBufferRelease(libraryState.pixelBuffer);
    libraryState.pixelBuffer = nullptr;
    libraryState.pixelBase = nullptr;
    return err != kCVReturnSuccess ? err : kCVReturnInvalidArgument;
  }
  return noErr;
}

// Gives back what a span holds for its frames: the row scratch and the locked pixel
// buffer. A span start also calls it, so that a second start replaces the first one's
// buffers instead of losing them.
void ReleaseSpanBuffers() {
  LibraryState& s = libraryState;
  std::free(s.planarFrame);
  s.planarFrame = nullptr;
  if (s.pixelBuffer != nullptr) {
    CVPixelBufferUnlockBaseAddress(s.pixelBuffer, 0);
    CVPixelBufferRelease(s.pixelBuffer);
  }
  s.pixelBuffer = nullptr;
  s.pixelBase = nullptr;
  s.spanWidth = 0;
  s.spanHeight = 0;
}

// The span can take a frame of the session's size: its row scratch and pixel buffer are
// there (a new session takes the row scratch away) and were made for that size.
bool SpanBuffersFit() {
  const LibraryState& s = libraryState;
  return s.planarFrame != nullptr && s.pixelBase != nullptr && s.spanWidth == s.frameWidth &&
         s.spanHeight == s.frameHeight;
}

// A span start that cannot get what every frame needs ends media editing again and
// fails, so no frame is ever written into a missing buffer.
int FailSpanStart(CallFrame& frame, OSStatus err) {
  ReleaseSpanBuffers();
  EndMediaEdits(libraryState.videoMedia);
  libraryState.mediaEditsOpen = false;
  return frame.Fail(err);
}

// A movie without a single frame is not a playable movie: what is recorded for the host
// when the span ends with an empty video media.
constexpr OSErr kNoFrameErr = invalidDuration;
// The longest span of display time a movie holds: its times are 32-bit.
constexpr TimeValue64 kMaxMovieTime = 0x7FFFFFFF;
// Rates a host without an expected rate most likely calls at, whose frames thousandths
// cannot time evenly (16.16).
constexpr Fixed NtscRate(int n) { return static_cast<Fixed>(n * 1000.0 / 1001 * 65536 + 0.5); }
constexpr Fixed kCommonFrameRates[] = {60 << 16,     30 << 16, NtscRate(30), NtscRate(60),
                                       NtscRate(24), 24 << 16, 120 << 16,    15 << 16};

}  // namespace

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL BeginMediaEditsQT(int /*unused*/) {
  CallFrame frame(LogName::BeginMediaEditsQT, Requires::MovieOpen);
  if (!frame) return 0;
  LibraryState& s = libraryState;
  OSErr err = BeginMediaEdits(s.videoMedia);
  if (err != noErr) {
    ReleaseSpanBuffers();
    s.mediaEditsOpen = false;
    return frame.Fail(err);
  }
  ReleaseSpanBuffers();
  if (OSStatus taken = TakePixelBuffer(); taken != noErr) return FailSpanStart(frame, taken);

  s.mediaEditsOpen = true;
  s.passModeFlags = 0;
  s.multiPassSupported = false;
  s.multiPassSupported = ICMCompressionSessionSupportsMultiPassEncoding(s.compressionSession, 0, &s.passModeFlags);

  // One planar row of the 4:2:2 frame: the conversion packs each row into the pixel buffer
  // while it is in the cache, instead of writing and reading a whole planar frame.
  const std::size_t scratchBytes = FrameRowScratchBytes(s.frameWidth);
  s.planarFrame = static_cast<UInt8*>(std::malloc(scratchBytes));
  if (s.planarFrame == nullptr) return FailSpanStart(frame, memFullErr);
  std::memset(s.planarFrame, 0, scratchBytes);
  s.spanWidth = s.frameWidth;
  s.spanHeight = s.frameHeight;
  BuildColourTables();
  return frame.Succeed();
}

QUORVEL_API int QUORVEL_CALL CompressFrame(int displayTime, int displayDuration, void* pixels) {
  CallFrame frame(LogName::CompressFrame, Requires::MediaEdits);
  if (!frame) return 0;
  // Null pixels, or a span without buffers for the session's frames, are refused as a bad
  // parameter: nothing is converted.
  if (pixels == nullptr || !SpanBuffersFit()) return frame.Fail(paramErr);
  const LibraryState& s = libraryState;
  ConvertFrameTo2vuy(pixels, s.frameWidth, s.frameHeight, true, s.planarFrame, s.pixelBase, s.pixelRowBytes);

  OSStatus err = ICMCompressionSessionEncodeFrame(
      s.compressionSession, s.pixelBuffer, static_cast<TimeValue64>(displayTime),
      static_cast<TimeValue64>(displayDuration),
      kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid, nullptr, nullptr, nullptr);
  if (err != noErr) return frame.Fail(err);
  return frame.Succeed();
}

QUORVEL_API void QUORVEL_CALL EndMediaEditsQT(void) {
  CallFrame frame(LogName::EndMediaEditsQT, Requires::MediaEdits);
  if (!frame) return;
  LibraryState& s = libraryState;
  ReleaseSpanBuffers();

  RecordError(EndMediaEdits(s.videoMedia));
  RecordError(ExtendMediaDecodeDurationToDisplayEndTime(s.videoMedia, nullptr));
  // Thousandths cannot time 60 or 29.97 frames a second evenly: frames on the expected
  // rate's grid move to that rate's time scale, so that peers read a constant rate. A host
  // that gave no rate may still have called at a common one; only frames that all lie on
  // its grid move.
  if (s.expectedFrameRate > 0) {
    RecordError(SetMediaFrameRateTimeScale(s.videoMedia, s.expectedFrameRate, nullptr));
  } else {
    for (Fixed common : kCommonFrameRates) {
      Boolean changed = false;
      RecordError(SetMediaFrameRateTimeScale(s.videoMedia, common, &changed));
      if (changed) break;
    }
  }
  const TimeValue64 displayDuration = GetMediaDisplayDuration(s.videoMedia);
  if (GetMediaSampleCount(s.videoMedia) > 0 && displayDuration > kMaxMovieTime) {
    // Frames spread over more time than a movie's 32-bit times hold: no movie could describe
    // them, so none is stored. The storage closes as it does for a recording cut short, and
    // the file keeps the fragments written so far, which play as they are.
    RecordError(CloseMovieStorage(s.dataHandler));
    RecordError(invalidDuration);
  } else if (GetMediaSampleCount(s.videoMedia) > 0) {
    Track track = GetMediaTrack(s.videoMedia);
    const auto mediaDuration = static_cast<TimeValue>(displayDuration);
    RecordError(InsertMediaIntoTrack(track, GetTrackDuration(track), 0, mediaDuration, fixed1));
    RecordError(AddMovieToStorage(s.movie, s.dataHandler));
    RecordError(CloseMovieStorage(s.dataHandler));
  } else {
    // Nothing to store (no frame, or only an analysis pass that writes none): the storage
    // is closed without a movie, which leaves no file at the path, and the failure is the
    // last error the host sees.
    RecordError(CloseMovieStorage(s.dataHandler));
    RecordError(kNoFrameErr);
  }
  s.dataHandler = nullptr;
  if (s.dataRef != nullptr) DisposeHandle(s.dataRef);
  s.dataRef = nullptr;
  DisposeMovie(s.movie);

  s.movie = nullptr;
  s.videoTrack = nullptr;
  s.videoMedia = nullptr;
  s.mediaEditsOpen = false;
  frame.Exit();
}

}  // extern "C"
