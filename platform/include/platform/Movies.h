// Movie Toolbox subset: movie storage, tracks, media, samples and edits, written as
// QuickTime movie files by our own atom writer.
#pragma once

#include "platform/Files.h"
#include "platform/ImageCompression.h"
#include "platform/MacTypes.h"

using Movie = struct MovieType**;
using Track = struct TrackType**;
using Media = struct MediaType**;
using DataHandler = struct ComponentInstanceRecord*;

struct SampleDescription {
  SInt32 descSize;
  SInt32 dataFormat;
  SInt32 resvd1;
  SInt16 resvd2;
  SInt16 dataRefIndex;
};
using SampleDescriptionPtr = SampleDescription*;
using SampleDescriptionHandle = SampleDescription**;

constexpr OSType VideoMediaType = FOUR_CHAR_CODE("vide");
constexpr OSType SoundMediaType = FOUR_CHAR_CODE("soun");
constexpr OSType AliasDataHandlerSubType = FOUR_CHAR_CODE("alis");
constexpr OSType kMovieCreatorTVOD = FOUR_CHAR_CODE("TVOD");

constexpr long createMovieFileDeleteCurFile = static_cast<long>(0x80000000u);
constexpr long createMovieFileDontCreateMovie = 1L << 30;
constexpr long createMovieFileDontOpenFile = 1L << 29;

OSErr EnterMovies(void);
void ExitMovies(void);
OSErr GetMoviesError(void);  // result of the last Movie Toolbox call, per thread

Fixed FixRatio(short numer, short denom);

// Data reference of type AliasDataHandlerSubType naming the file of spec (its full path).
OSErr QTNewDataReferenceFromFSSpec(const FSSpec* fileSpec, UInt32 flags, Handle* outDataRef,
                                   OSType* outDataRefType);

// Creates the movie file named by dataRef (replacing an existing file with
// createMovieFileDeleteCurFile) and a new empty movie for it.
OSErr CreateMovieStorage(Handle dataRef, OSType dataRefType, OSType creator, ScriptCode scriptTag,
                         long createMovieFileFlags, DataHandler* outDataHandler, Movie* newmovie);
// Writes the movie header into the file (the sample data is already there) and
// finishes the file; the storage stays open until CloseMovieStorage.
OSErr AddMovieToStorage(Movie theMovie, DataHandler dh);
// Closes the file. A file whose movie was never added is removed: it holds no movie.
OSErr CloseMovieStorage(DataHandler dh);
void DisposeMovie(Movie theMovie);

Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, short trackVolume);
Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef,
                    OSType dataRefType);
Track GetMediaTrack(Media theMedia);
Movie GetTrackMovie(Track theTrack);
TimeScale GetMediaTimeScale(Media theMedia);

OSErr BeginMediaEdits(Media theMedia);
OSErr EndMediaEdits(Media theMedia);

// Appends numberOfSamples samples of equal size (dataSize / numberOfSamples bytes each)
// to the media; the data goes into the movie file at once.
OSErr AddMediaSample2(Media theMedia, const UInt8* dataIn, ByteCount size,
                      TimeValue64 decodeDurationPerSample, TimeValue64 displayOffset,
                      SampleDescriptionHandle sampleDescriptionH, ItemCount numberOfSamples,
                      MediaSampleFlags sampleFlags, TimeValue64* sampleDecodeTimeOut);
OSErr ExtendMediaDecodeDurationToDisplayEndTime(Media theMedia, Boolean* mediaChanged);
TimeValue64 GetMediaDecodeDuration(Media theMedia);
// Display times run from the earliest display time of any sample: media display time 0 is
// the first displayed frame, and GetMediaDisplayDuration reaches the end of the last one.
TimeValue64 GetMediaDisplayStartTime(Media theMedia);
TimeValue64 GetMediaDisplayEndTime(Media theMedia);
TimeValue64 GetMediaDisplayDuration(Media theMedia);
long GetMediaSampleCount(Media theMedia);

TimeValue GetTrackDuration(Track theTrack);
TimeValue GetMovieDuration(Movie theMovie);
TimeScale GetMovieTimeScale(Movie theMovie);
// Inserts mediaDuration units of the media's display time line, from mediaTime, into the
// track at trackStart (movie time scale units).
OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime,
                           TimeValue mediaDuration, Fixed mediaRate);
