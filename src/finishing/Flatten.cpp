// Flattening a movie file in place: the movie and all the media it uses are written into a
// temporary file beside it (the path followed by ".temp.mov"), header first, which then
// takes the movie file's place.
#include <cstring>

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/Files.h"
#include "platform/Movies.h"
#include "quorvel.h"

namespace {

constexpr std::size_t kMaxPath = 260;
constexpr char kTemporarySuffix[] = ".temp.mov";
// The longest path whose temporary name still fits the path buffer.
constexpr std::size_t kMaxMoviePath = kMaxPath - sizeof(kTemporarySuffix);

constexpr long kFlattenFlags = flattenAddMovieToDataFork | flattenForceMovieResourceBeforeMovieData;
constexpr long kCreateFlags = createMovieFileDeleteCurFile | createMovieFileDontCreateResFile;

}  // namespace

OSErr QTSave_FlattenMovie(Movie source, FSSpec* target);

OSErr QTSave_FlattenMovie(Movie source, FSSpec* target) {
  LogMessage("%s enter", LogName::QTSave_FlattenMovie);
  Movie flattened = FlattenMovieData(source, kFlattenFlags, target, kMovieCreatorTVOD, smSystemScript, kCreateFlags);
  OSErr err = GetMoviesError();
  if (flattened != nullptr) DisposeMovie(flattened);
  LogMessage("%s exit err=%d", LogName::QTSave_FlattenMovie, static_cast<int>(err));
  return err;
}

extern "C" {

QUORVEL_API int QUORVEL_CALL FlattenMovieQT(const char* path) {
  // No guard of the chain: the frame writes the enter line, clears lastErrorQT and keeps
  // other calls out while the movie is rewritten.
  CallFrame frame(LogName::FlattenMovieQT, Requires::Nothing);
  if (!frame) return 0;
  int result = 0;
  Movie movie = nullptr;
  EnterMovies();
  // A path whose temporary name would not fit is refused before anything is opened.
  const std::size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length > kMaxMoviePath) {
    LogExit(LogName::FlattenMovieQT);
    return 0;
  }
  Str255 name;
  c2pstrcpy(name, path);
  FSSpec movieFile;
  FSMakeFSSpec(0, 0, name, &movieFile);

  short fileRef = 0;
  OSErr opened = OpenMovieFile(&movieFile, &fileRef, fsCurPerm);
  OSErr read =
      opened == noErr ? NewMovieFromFile(&movie, fileRef, nullptr, nullptr, newMovieActive, nullptr) : OSErr(noErr);
  if (opened != noErr) {
    RecordError(opened);
  } else if (read != noErr) {
    RecordError(read);
    CloseMovieFile(fileRef);
  } else if (MovieIsImportedSound(movie)) {
    // A sound file (MP3, WAV, ...) is no movie file: flattening it in place would replace the
    // user's sound file with a movie under its name.
    RecordError(noMovieFound);
    CloseMovieFile(fileRef);
    DisposeMovie(movie);
  } else {
    CloseMovieFile(fileRef);
    char temporaryPath[kMaxPath];
    std::memcpy(temporaryPath, path, length);
    std::memcpy(temporaryPath + length, kTemporarySuffix, sizeof(kTemporarySuffix));
    Str255 temporaryName;
    c2pstrcpy(temporaryName, temporaryPath);
    FSSpec temporaryFile;
    FSMakeFSSpec(0, 0, temporaryName, &temporaryFile);

    QTSave_FlattenMovie(movie, &temporaryFile);
    OSErr err = GetMoviesError();
    DisposeMovie(movie);
    if (err == noErr) {
      // The flattened file replaces the movie file in one step, and the directory is synced:
      // at every moment one whole movie is at the path.
      MoveFileExA(temporaryPath, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      result = 1;
    }
  }
  LogExit(LogName::FlattenMovieQT);
  return result;
}

}  // extern "C"
