// Flattening a movie file in place: the movie and all the media it uses are written, header
// first, into a new unnamed file beside it, which takes the movie file's place in one rename
// once it is whole and synced. No temporary name is ever made from the movie's own name, so
// none can be cut short into the name of another file, none replaces a user's file, and a
// flatten that fails or is killed leaves the movie as it was and nothing beside it.
#include <cstddef>

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/Files.h"
#include "platform/Movies.h"
#include "quorvel.h"

namespace quorvel {

namespace {

constexpr std::size_t kMaxPath = 260;
// The longest movie path taken: one whose ".temp.mov" name would have fitted the path buffer,
// as hosts have always seen it (and well within the 255 bytes of a file record).
constexpr std::size_t kMaxMoviePath = kMaxPath - sizeof(".temp.mov");

constexpr long kFlattenFlags = flattenAddMovieToDataFork | flattenForceMovieResourceBeforeMovieData;
constexpr long kCreateFlags =
    createMovieFileDeleteCurFile | createMovieFileDontCreateResFile | createMovieFileReplaceWhenWhole;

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

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL FlattenMovieQT(const char* path) {
  // No guard of the chain: the frame writes the enter line, clears lastErrorQT and keeps
  // other calls out while the movie is rewritten.
  CallFrame frame(LogName::FlattenMovieQT, Requires::Nothing, ExitLines::Plain);
  if (!frame) return 0;
  bool flattened = false;
  Movie movie = nullptr;
  EnterMovies();
  // A path whose temporary name would not fit is refused before anything is opened.
  FSSpec movieFile;
  if (!frame.TakePath(path, false, &movieFile, kMaxMoviePath)) return 0;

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
  } else if (MovieFragmentsMissing(movie) > 0) {
    // Fragments lost from a recording (their sequence numbers skipped): the flattened movie
    // would replace the file without a word about them, as for a damaged fragment.
    RecordError(badPublicMovieAtom);
    CloseMovieFile(fileRef);
    DisposeMovie(movie);
  } else {
    CloseMovieFile(fileRef);
    // The flattened copy is written beside the movie and replaces it when whole.
    QTSave_FlattenMovie(movie, &movieFile);
    OSErr err = GetMoviesError();
    DisposeMovie(movie);
    flattened = err == noErr;
  }
  return flattened ? frame.Succeed() : frame.Fail();
}

}  // extern "C"
