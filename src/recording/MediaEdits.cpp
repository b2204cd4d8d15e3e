// The media edit span: frames are converted into the span's pixel buffer and handed to
// the compression session; the end of the span finishes the movie file.
#include <cstdlib>

#include "conversion/ColourTables.h"
#include "conversion/FrameConversion.h"
#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"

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
    return err != kCVReturnSuccess ? err : kCVReturnInvalidArgument;
  }
  return noErr;
}

void ReleasePixelBuffer() {
  CVPixelBufferUnlockBaseAddress(libraryState.pixelBuffer, 0);
  CVPixelBufferRelease(libraryState.pixelBuffer);
  libraryState.pixelBuffer = nullptr;
}

// A span start that cannot get what every frame needs ends media editing again and
// fails, so no frame is ever written into a missing buffer.
int FailSpanStart(OSStatus err) {
  RecordError(err);
  EndMediaEdits(libraryState.videoMedia);
  libraryState.mediaEditsOpen = false;
  LogExitWithFalse(LogName::BeginMediaEditsQT);
  return 0;
}

}  // namespace

extern "C" {

QUORVEL_API int QUORVEL_CALL BeginMediaEditsQT(int /*unused*/) {
  if (!EnterCall(LogName::BeginMediaEditsQT, Requires::Movie)) return 0;
  OSErr err = BeginMediaEdits(libraryState.videoMedia);
  if (err != noErr) {
    RecordError(err);
    libraryState.mediaEditsOpen = false;
    LogExitWithFalse(LogName::BeginMediaEditsQT);
    return 0;
  }
  if (OSStatus taken = TakePixelBuffer(); taken != noErr) return FailSpanStart(taken);

  libraryState.mediaEditsOpen = true;
  libraryState.passModeFlags = 0;
  libraryState.multiPassSupported = false;
  libraryState.multiPassSupported =
      ICMCompressionSessionSupportsMultiPassEncoding(libraryState.compressionSession, 0, &libraryState.passModeFlags);

  const std::size_t frameBytes = static_cast<std::size_t>(libraryState.frameWidth) *
                                 static_cast<std::size_t>(libraryState.frameHeight) * 4;
  libraryState.planarFrame = static_cast<UInt8*>(std::malloc(frameBytes));
  if (libraryState.planarFrame == nullptr) {
    ReleasePixelBuffer();
    return FailSpanStart(memFullErr);
  }
  BuildColourTables();
  LogExitWithTrue(LogName::BeginMediaEditsQT);
  return 1;
}

QUORVEL_API int QUORVEL_CALL CompressFrame(int displayTime, int displayDuration, void* pixels) {
  if (!EnterCall(LogName::CompressFrame, Requires::MediaEdits)) return 0;
  if (pixels == nullptr) {
    RecordError(paramErr);
    LogExitWithFalse(LogName::CompressFrame);
    return 0;
  }
  const LibraryState& s = libraryState;
  ConvertFrameToPlanar(pixels, s.frameWidth, s.frameHeight, s.planarFrame, s.frameWidth, s.frameHeight, true);
  PackPlanarTo2vuy(s.planarFrame, s.frameWidth, s.frameHeight, s.pixelBase, s.pixelRowBytes);

  OSStatus err = ICMCompressionSessionEncodeFrame(
      s.compressionSession, s.pixelBuffer, static_cast<TimeValue64>(displayTime),
      static_cast<TimeValue64>(displayDuration),
      kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid, nullptr, nullptr, nullptr);
  if (err != noErr) {
    RecordError(err);
    LogExitWithFalse(LogName::CompressFrame);
    return 0;
  }
  LogExitWithTrue(LogName::CompressFrame);
  return 1;
}

QUORVEL_API void QUORVEL_CALL EndMediaEditsQT(void) {
  if (!EnterCall(LogName::EndMediaEditsQT, Requires::MediaEdits)) return;
  LibraryState& s = libraryState;
  if (s.planarFrame != nullptr) std::free(s.planarFrame);
  ReleasePixelBuffer();

  RecordError(EndMediaEdits(s.videoMedia));
  RecordError(ExtendMediaDecodeDurationToDisplayEndTime(s.videoMedia, nullptr));
  Track track = GetMediaTrack(s.videoMedia);
  const auto mediaDuration = static_cast<TimeValue>(GetMediaDisplayDuration(s.videoMedia));
  RecordError(InsertMediaIntoTrack(track, GetTrackDuration(track), 0, mediaDuration, fixed1));
  RecordError(AddMovieToStorage(s.movie, s.dataHandler));
  RecordError(CloseMovieStorage(s.dataHandler));
  s.dataHandler = nullptr;
  if (s.dataRef != nullptr) DisposeHandle(s.dataRef);
  s.dataRef = nullptr;
  DisposeMovie(s.movie);

  s.movie = nullptr;
  s.videoTrack = nullptr;
  s.videoMedia = nullptr;
  s.mediaEditsOpen = false;
  LogExit(LogName::EndMediaEditsQT);
}

}  // extern "C"
