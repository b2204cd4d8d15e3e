// Adding an audio file's sound to the recording: the file is opened as a movie (a sound
// file is imported as one), its only track must be a sound track, and that whole track is
// copied into a new sound track of the recording from time 0.
#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/Files.h"
#include "platform/Movies.h"
#include "quorvel.h"

namespace quorvel {

namespace {

// The error of the Movie Toolbox's last call, if any, in lastErrorQT.
bool MoviesFailed() {
  OSErr err = GetMoviesError();
  RecordError(err);
  return err != noErr;
}

}  // namespace

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL AddMP3FileAsTrack(const char* path) {
  CallFrame frame(LogName::AddMP3FileAsTrack, Requires::MediaEdits);
  if (!frame) return 0;
  FSSpec soundFile;
  if (!frame.TakePath(path, true, &soundFile)) return 0;

  short fileRef = 0;
  Movie source = nullptr;
  Track soundTrack = nullptr;
  bool added = false;
  do {
    if (OSErr err = OpenMovieFile(&soundFile, &fileRef, fsCurPerm); err != noErr) {
      RecordError(err);
      fileRef = 0;
      break;
    }
    if (OSErr err = NewMovieFromFile(&source, fileRef, nullptr, nullptr, newMovieActive, nullptr); err != noErr) {
      RecordError(err);
      source = nullptr;
      break;
    }
    CloseMovieFile(fileRef);
    fileRef = 0;

    // Only a movie that is a single sound track is taken; anything else is refused without
    // an error code.
    if (GetMovieTrackCount(source) != 1) break;
    Track sourceTrack = GetMovieIndTrack(source, 1);
    Media sourceMedia = GetTrackMedia(sourceTrack);
    if (MoviesFailed()) break;
    OSType mediaType = 0;
    GetMediaHandlerDescription(sourceMedia, &mediaType, nullptr, nullptr);
    if (mediaType != SoundMediaType) {
      MoviesFailed();
      break;
    }
    // A sound track without a sample (a cut download whose fragments are missing, a file
    // whose packets are all damaged) is no sound either: an empty track would have no sample
    // description, and players would refuse the whole recording with it.
    if (GetMediaSampleCount(sourceMedia) <= 0 || GetTrackDuration(sourceTrack) <= 0) break;

    soundTrack = NewMovieTrack(libraryState.movie, 0, 0, GetTrackVolume(sourceTrack));
    if (MoviesFailed()) break;
    Media soundMedia = NewTrackMedia(soundTrack, SoundMediaType, GetMediaTimeScale(sourceMedia), nullptr, 0);
    if (MoviesFailed()) break;
    BeginMediaEdits(soundMedia);
    if (MoviesFailed()) break;
    InsertTrackSegment(sourceTrack, soundTrack, 0, GetTrackDuration(sourceTrack), 0);
    if (MoviesFailed()) break;
    EndMediaEdits(soundMedia);
    DisposeMovie(source);
    source = nullptr;
    added = true;
  } while (false);

  if (added) return frame.Succeed();
  // A copy that failed partway (the source's read failed, or it was cut short while read)
  // leaves no part of the sound: the recording keeps its video as it was.
  if (soundTrack != nullptr) DisposeMovieTrack(soundTrack);
  if (fileRef != 0) CloseMovieFile(fileRef);
  if (source != nullptr) DisposeMovie(source);
  return frame.Fail();
}

}  // extern "C"
