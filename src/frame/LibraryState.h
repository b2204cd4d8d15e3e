// The one process-wide record of everything that lives between two host calls.
#pragma once

#include <atomic>

#include "platform/AtomContainer.h"
#include "platform/CoreFoundation.h"
#include "platform/ImageCompression.h"
#include "platform/Movies.h"
#include "quorvel.h"

namespace quorvel {

struct LibraryState {
  bool qtInitialized = false;
  SInt32 qtInitCount = 0;
  // Atomic: GetLastErrorQT and CleatLastErrorQT work without the call frame, so another
  // thread may read or clear it while a call is inside.
  std::atomic<SInt32> lastErrorQT = 0;
  // Atomic: SetupLogText works without the call frame, so another thread may install a
  // callback while a call inside the library is writing a line.
  std::atomic<LogCallback> logCallback = nullptr;

  ICMCompressionSessionOptionsRef sessionOptions = nullptr;
  ICMCompressionSessionRef compressionSession = nullptr;
  SInt32 frameWidth = 0;
  SInt32 frameHeight = 0;
  const SInt32 movieTimeScale = 1000;
  // The session's expected frame rate (16.16, 0 unknown): the video media's time scale
  // follows it when the frames lie on its grid.
  Fixed expectedFrameRate = 0;
  const SInt32 sourceBitsPerPixel = 32;

  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  DataHandler dataHandler = nullptr;
  Movie movie = nullptr;
  Track videoTrack = nullptr;
  Media videoMedia = nullptr;

  bool mediaEditsOpen = false;
  CVPixelBufferRef pixelBuffer = nullptr;
  UInt8* pixelBase = nullptr;
  SInt32 pixelRowBytes = 0;
  UInt8* planarFrame = nullptr;  // one planar row of the frame, between the conversion's two steps
  // The frame size the span's pixel buffer and row scratch were made for: frames are
  // converted only into buffers of this size.
  SInt32 spanWidth = 0;
  SInt32 spanHeight = 0;
  ICMCompressionPassModeFlags passModeFlags = 0;
  bool multiPassSupported = false;

  QTAtomContainer savedSoundSettings = nullptr;

  // Releases everything the state holds (buffers, movie, storage, session, options, saved
  // sound settings) and puts every field back to its value at load time. The media layer's
  // own start count is not part of it. For tests, between two of them.
  void Reset();
};

extern LibraryState libraryState;

// Records a media-layer failure in lastErrorQT: OSErr results arrive widened with their
// sign, OSStatus results unchanged; a zero result never overwrites the field.
inline void RecordError(OSStatus status) {
  if (status != noErr) libraryState.lastErrorQT = status;
}

}  // namespace quorvel
