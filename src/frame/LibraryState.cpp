#include "frame/LibraryState.h"

#include <cstdlib>
#include <memory>

#include "platform/MacMemory.h"

namespace quorvel {

LibraryState libraryState;

void LibraryState::Reset() {
  if (pixelBuffer != nullptr) {
    CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);
    CVPixelBufferRelease(pixelBuffer);
  }
  std::free(planarFrame);
  if (movie != nullptr) DisposeMovie(movie);
  if (dataHandler != nullptr) CloseMovieStorage(dataHandler);
  if (dataRef != nullptr) DisposeHandle(dataRef);
  if (compressionSession != nullptr) ICMCompressionSessionRelease(compressionSession);
  if (sessionOptions != nullptr) ICMCompressionSessionOptionsRelease(sessionOptions);
  if (savedSoundSettings != nullptr) DisposeHandle(savedSoundSettings);
  // A new state in place of this one: every field gets its initialiser, those added later too.
  std::destroy_at(this);
  std::construct_at(this);
}

}  // namespace quorvel
