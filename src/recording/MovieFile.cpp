// Creating the movie file with its video track and media, and abandoning it.
#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/Files.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"

namespace quorvel {

namespace {

void ForgetMovie() {
  libraryState.movie = nullptr;
  libraryState.videoTrack = nullptr;
  libraryState.videoMedia = nullptr;
}

// Closes the storage of a movie that will never be finished and removes its file: the
// fragments recorded so far are abandoned with it.
void CloseUnfinishedStorage() {
  if (libraryState.dataHandler != nullptr) {
    CloseMovieStorage(libraryState.dataHandler);
    DeleteMovieStorage(libraryState.dataRef, libraryState.dataRefType);
  }
  libraryState.dataHandler = nullptr;
  if (libraryState.dataRef != nullptr) DisposeHandle(libraryState.dataRef);
  libraryState.dataRef = nullptr;
}

// Disposes of the movie being recorded and closes its storage unfinished.
void AbandonMovie() {
  if (libraryState.movie != nullptr) DisposeMovie(libraryState.movie);
  ForgetMovie();
  CloseUnfinishedStorage();
}

}  // namespace

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL CreateMovieFileQT(const char* path) {
  CallFrame frame(LogName::CreateMovieFileQT, Requires::Session);
  if (!frame) return 0;
  FSSpec fileRecord;
  if (!frame.TakePath(path, true, &fileRecord)) return 0;
  // A movie still open would be lost when the new one takes its place: it is abandoned
  // first, as CloseMovieFileQT abandons it (before the new file is made, which may be at
  // the same path).
  AbandonMovie();
  QTNewDataReferenceFromFSSpec(&fileRecord, 0, &libraryState.dataRef, &libraryState.dataRefType);

  libraryState.dataHandler = nullptr;
  libraryState.movie = nullptr;
  OSErr err = CreateMovieStorage(libraryState.dataRef, libraryState.dataRefType, kMovieCreatorTVOD, 0,
                                 createMovieFileDeleteCurFile, &libraryState.dataHandler, &libraryState.movie);
  if (err == noErr) {
    libraryState.videoTrack =
        NewMovieTrack(libraryState.movie, FixRatio(static_cast<short>(libraryState.frameWidth), 1),
                      FixRatio(static_cast<short>(libraryState.frameHeight), 1), 0);
  }
  if (err == noErr && libraryState.videoTrack != nullptr) {
    libraryState.videoMedia =
        NewTrackMedia(libraryState.videoTrack, VideoMediaType, libraryState.movieTimeScale, nullptr, 0);
  }
  if (err != noErr || libraryState.videoTrack == nullptr || libraryState.videoMedia == nullptr) {
    if (libraryState.movie != nullptr) DisposeMovie(libraryState.movie);
    ForgetMovie();
    CloseUnfinishedStorage();
    return frame.Fail();
  }
  return frame.Succeed();
}

QUORVEL_API void QUORVEL_CALL CloseMovieFileQT(void) {
  CallFrame frame(LogName::CloseMovieFileQT, Requires::Session);
  if (!frame) return;
  AbandonMovie();
  frame.Exit();
}

}  // extern "C"
