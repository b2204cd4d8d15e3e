// Creating the movie file with its video track and media, and abandoning it.
#include <cstring>

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/Files.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"

namespace {

constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxSpecName = 255;

void ForgetMovie() {
  libraryState.movie = nullptr;
  libraryState.videoTrack = nullptr;
  libraryState.videoMedia = nullptr;
}

// Closes the storage of a movie that will never be finished: the media layer removes a
// file that never got its movie, so no unplayable file is left at the path.
void CloseUnfinishedStorage() {
  if (libraryState.dataHandler != nullptr) CloseMovieStorage(libraryState.dataHandler);
  libraryState.dataHandler = nullptr;
  if (libraryState.dataRef != nullptr) DisposeHandle(libraryState.dataRef);
  libraryState.dataRef = nullptr;
}

}  // namespace

extern "C" {

QUORVEL_API int QUORVEL_CALL CreateMovieFileQT(char* path) {
  if (!EnterCall(LogName::CreateMovieFileQT, Requires::Session)) return 0;
  char fullPath[kMaxPath];
  if (_fullpath(fullPath, path, kMaxPath) == nullptr) return 0;

  // A full path that does not fit the FSSpec record's name is refused before the
  // file system sees a cut version of it.
  if (std::strlen(fullPath) > kMaxSpecName) {
    LogExitWithFalse(LogName::CreateMovieFileQT);
    return 0;
  }
  Str255 name;
  c2pstrcpy(name, fullPath);
  FSSpec spec;
  FSMakeFSSpec(0, 0, name, &spec);
  libraryState.dataRef = nullptr;
  QTNewDataReferenceFromFSSpec(&spec, 0, &libraryState.dataRef, &libraryState.dataRefType);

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
    LogExitWithFalse(LogName::CreateMovieFileQT);
    return 0;
  }
  LogExitWithTrue(LogName::CreateMovieFileQT);
  return 1;
}

QUORVEL_API void QUORVEL_CALL CloseMovieFileQT(void) {
  if (!EnterCall(LogName::CloseMovieFileQT, Requires::Session)) return;
  if (libraryState.movie != nullptr) {
    DisposeMovie(libraryState.movie);
    CloseUnfinishedStorage();
  }
  ForgetMovie();
  LogExit(LogName::CloseMovieFileQT);
}

}  // extern "C"
