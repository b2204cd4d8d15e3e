// Movie Toolbox calls (being filled in).
#include "platform/Movies.h"

namespace {
thread_local OSErr gMoviesError = noErr;
OSErr SetMoviesError(OSErr err) {
  gMoviesError = err;
  return err;
}
}  // namespace

OSErr EnterMovies(void) { return SetMoviesError(noErr); }
void ExitMovies(void) {}
OSErr GetMoviesError(void) { return gMoviesError; }

Fixed FixRatio(short numer, short denom) {
  if (denom == 0) return numer >= 0 ? 0x7FFFFFFF : static_cast<Fixed>(0x80000000u);
  return static_cast<Fixed>((static_cast<SInt64>(numer) << 16) / denom);
}

OSErr QTNewDataReferenceFromFSSpec(const FSSpec*, UInt32, Handle* outDataRef, OSType* outDataRefType) {
  if (outDataRef) *outDataRef = nullptr;
  if (outDataRefType) *outDataRefType = 0;
  return SetMoviesError(featureUnsupported);
}
OSErr CreateMovieStorage(Handle, OSType, OSType, ScriptCode, long, DataHandler* outDataHandler, Movie* newmovie) {
  if (outDataHandler) *outDataHandler = nullptr;
  if (newmovie) *newmovie = nullptr;
  return SetMoviesError(featureUnsupported);
}
OSErr AddMovieToStorage(Movie, DataHandler) { return SetMoviesError(featureUnsupported); }
OSErr CloseMovieStorage(DataHandler) { return SetMoviesError(featureUnsupported); }
void DisposeMovie(Movie) {}
Track NewMovieTrack(Movie, Fixed, Fixed, short) { SetMoviesError(featureUnsupported); return nullptr; }
Media NewTrackMedia(Track, OSType, TimeScale, Handle, OSType) { SetMoviesError(featureUnsupported); return nullptr; }
Track GetMediaTrack(Media) { return nullptr; }
Movie GetTrackMovie(Track) { return nullptr; }
TimeScale GetMediaTimeScale(Media) { return 0; }
OSErr BeginMediaEdits(Media) { return SetMoviesError(featureUnsupported); }
OSErr EndMediaEdits(Media) { return SetMoviesError(featureUnsupported); }
OSErr AddMediaSample2(Media, const UInt8*, ByteCount, TimeValue64, TimeValue64, SampleDescriptionHandle, ItemCount,
                      MediaSampleFlags, TimeValue64*) { return SetMoviesError(featureUnsupported); }
OSErr ExtendMediaDecodeDurationToDisplayEndTime(Media, Boolean*) { return SetMoviesError(featureUnsupported); }
TimeValue64 GetMediaDecodeDuration(Media) { return 0; }
TimeValue64 GetMediaDisplayStartTime(Media) { return 0; }
TimeValue64 GetMediaDisplayEndTime(Media) { return 0; }
TimeValue64 GetMediaDisplayDuration(Media) { return 0; }
long GetMediaSampleCount(Media) { return 0; }
TimeValue GetTrackDuration(Track) { return 0; }
TimeValue GetMovieDuration(Movie) { return 0; }
TimeScale GetMovieTimeScale(Movie) { return 0; }
OSErr InsertMediaIntoTrack(Track, TimeValue, TimeValue, TimeValue, Fixed) { return SetMoviesError(featureUnsupported); }
