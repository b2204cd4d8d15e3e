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
constexpr long createMovieFileDontCreateResFile = 1L << 28;
// This layer's own: the new file is written unnamed beside the path and takes the place of
// the file there only once it is whole (FlattenMovieData: when written and synced;
// CreateMovieFile: when its movie was added and it is closed). Nothing is left of a new file
// that fails or whose process is killed, and the old file stays until then.
constexpr long createMovieFileReplaceWhenWhole = 1L << 27;
constexpr ScriptCode smSystemScript = -1;

constexpr SInt8 fsCurPerm = 0;
constexpr SInt8 fsRdPerm = 1;
constexpr short newMovieActive = 1 << 0;
constexpr long movieTrackMediaType = 1L << 0;

constexpr long flattenAddMovieToDataFork = 1L << 0;
constexpr long flattenActiveTracksOnly = 1L << 2;
constexpr long flattenDontInterleaveFlatten = 1L << 3;
constexpr long flattenForceMovieResourceBeforeMovieData = 1L << 6;

// The calls that read movie files (OpenMovieFile, NewMovieFromFile, FlattenMovieData) and
// EnterMovies fail with movieToolboxUninitialized until the media layer is started.
OSErr EnterMovies(void);
void ExitMovies(void);
OSErr GetMoviesError(void);  // result of the last Movie Toolbox call, per thread

Fixed FixRatio(short numer, short denom);

// Opens the file named by fileSpec for reading (the permission is not needed beyond that)
// and gives its reference number. fnfErr for a missing file or a directory, permErr for a
// file that may not be read, bdNamErr for an empty name.
OSErr OpenMovieFile(const FSSpec* fileSpec, short* resRefNum, SInt8 permission);
OSErr CloseMovieFile(short resRefNum);
// Makes a movie of the open file: a QuickTime or ISO movie file is read into the same model
// that recording builds (its samples stay in the file, which the movie keeps open); a file
// that is no movie is imported as a sound file, into a movie with one sound track whose
// samples stay in the sound file (or in decoded form in a private temporary file). Memory
// follows the file's tables, never what they merely declare. Errors: the reader's
// (badPublicMovieAtom, invalidSampleTable, badEditList, ...), noMovieFound for a file that is
// neither a movie nor sound, the importer's, ioErr, memFullErr.
OSErr NewMovieFromFile(Movie* theMovie, short resRefNum, short* resId, StringPtr resName, short newMovieFlags,
                       Boolean* dataRefWasChanged);

// Whether NewMovieFromFile made the movie of a sound file (one that is no movie file).
Boolean MovieIsImportedSound(Movie theMovie);
// For a movie NewMovieFromFile read from a fragmented file: how many fragments the sequence
// numbers of its fragments skip over, that is, lost from the file; 0 for any other movie.
UInt64 MovieFragmentsMissing(Movie theMovie);

long GetMovieTrackCount(Movie theMovie);
Track GetMovieIndTrack(Movie theMovie, long index);  // 1-based
// The index-th track (1-based) among those whose media type is trackType (flags
// movieTrackMediaType).
Track GetMovieIndTrackType(Movie theMovie, long index, OSType trackType, long flags);
Media GetTrackMedia(Track theTrack);
// The media's type; this layer has no handler names or manufacturers (empty name, 0).
void GetMediaHandlerDescription(Media theMedia, OSType* mediaType, Str255 creatorName, OSType* creatorManufacturer);
short GetTrackVolume(Track theTrack);
TimeValue GetMediaDuration(Media theMedia);  // the media's decode duration, in its time scale

// Copies srcDuration units of srcTrack (its movie's time, from srcIn) into dstTrack at dstIn
// (its movie's time): the samples' bytes are copied into the destination movie's file in
// large sequential blocks (never decoded), their descriptions and durations come along, and
// an edit places them. mediaTypesDontMatch, couldNotResolveDataRef (samples in no file this
// layer can read), badEditList (a source edit at a rate other than 1), invalidTime,
// dataNotOpenForWrite (a destination that is not being recorded), or the write's error.
OSErr InsertTrackSegment(Track srcTrack, Track dstTrack, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn);

// Writes theMovie with all its samples into a new movie file: 'ftyp', 'moov', then 'mdat'
// with the tracks interleaved in chunks of about half a second, 'co64' where an offset
// passes 4 GiB. Memory: the movie header and one copy buffer. The file is synced before the
// call returns; on failure it is removed. Returns the movie read back from the new file, or
// null (GetMoviesError says why).
Movie FlattenMovieData(Movie theMovie, long movieFlattenFlags, const FSSpec* theFile, OSType creator,
                       ScriptCode scriptTag, long createMovieFileFlags);

// Data reference of type AliasDataHandlerSubType naming the file of spec (its full path).
OSErr QTNewDataReferenceFromFSSpec(const FSSpec* fileSpec, UInt32 flags, Handle* outDataRef, OSType* outDataRefType);

// Creates the movie file named by dataRef (replacing an existing file with
// createMovieFileDeleteCurFile) and a new empty movie for it. Nothing is created on failure:
// dirNFErr (a missing directory, or a file where a directory should be), permErr (a directory
// that cannot be written), dupFNErr (a directory at the path, or a file without
// createMovieFileDeleteCurFile), bdNamErr (a path over 255 bytes), cantFindHandler (a data
// reference that is not an alias), featureUnsupported (createMovieFileDontOpenFile).
// Only a regular file or a symbolic link (the link, never its target) is replaced: a
// device, a FIFO or a socket at the path gives permErr and stays.
OSErr CreateMovieStorage(Handle dataRef, OSType dataRefType, OSType creator, ScriptCode scriptTag,
                         long createMovieFileFlags, DataHandler* outDataHandler, Movie* newmovie);
// Writes the movie header into the file (the sample data is already there) and
// finishes the file; the storage stays open until CloseMovieStorage. Calling it again
// rewrites the header in place; samples can no longer be added (dataNotOpenForWrite).
OSErr AddMovieToStorage(Movie theMovie, DataHandler dh);
// Closes the file. While it is recorded the file is a fragmented movie; a file whose movie
// was never added (or whose writing failed) keeps its complete fragments, and is removed
// only when it holds none: nothing in it would play. Returns the storage's first write
// failure, if any.
OSErr CloseMovieStorage(DataHandler dh);
// Removes the (closed) movie file that dataRef names: the explicit abandon of a recording.
// Only a regular file is removed; fnfErr when there is none.
OSErr DeleteMovieStorage(Handle dataRef, OSType dataRefType);
void DisposeMovie(Movie theMovie);

Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, short trackVolume);
// Removes the track and its media from its movie; the handles become invalid. Data the
// media already wrote stays in the file, unreferenced.
void DisposeMovieTrack(Track theTrack);
// Media of type VideoMediaType or SoundMediaType (else cantFindHandler), with their data in
// the movie's own file: dataRef must be null (else featureUnsupported).
Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType);
Track GetMediaTrack(Media theMedia);
Movie GetTrackMovie(Track theTrack);
TimeScale GetMediaTimeScale(Media theMedia);

OSErr BeginMediaEdits(Media theMedia);
OSErr EndMediaEdits(Media theMedia);

// Appends numberOfSamples samples of equal size (dataSize / numberOfSamples bytes each)
// to the media; the data goes into the movie file at once. sampleDescriptionH is an
// ImageDescription handle for video, a SoundDescription (version 0, 1 or 2) handle for sound:
// fixed fields in native byte order, then extension atoms in file form; it is copied, and a
// new description entry is made only when it differs from the ones so far (null: the last
// one). Display offsets must be 0 or more (paramErr), durations fit 32 bits
// (invalidDuration). A failed write (dskFulErr, ioErr, ...) sticks: every later sample and
// AddMovieToStorage fail with it.
OSErr AddMediaSample2(Media theMedia, const UInt8* dataIn, ByteCount size, TimeValue64 decodeDurationPerSample,
                      TimeValue64 displayOffset, SampleDescriptionHandle sampleDescriptionH, ItemCount numberOfSamples,
                      MediaSampleFlags sampleFlags, TimeValue64* sampleDecodeTimeOut);
OSErr ExtendMediaDecodeDurationToDisplayEndTime(Media theMedia, Boolean* mediaChanged);
TimeValue64 GetMediaDecodeDuration(Media theMedia);
// Not a Movie Toolbox call: the media layer's own. A video media whose samples are in
// thousandths of a second (1000) and lie on the grid of frameRate (16.16 frames per
// second; each display time less than 1 ms from a frame's start, no two in one frame, decode
// times within 2 ms) gets the time scale of that rate, with every time on the grid exactly:
// 600 where 600 units hold a frame exactly, else the rate's numerator (30000 for
// 30000/1001, a frame lasting 1001). Decode durations are then equal for a steady rate,
// which thousandths cannot give for 60 or 29.97 frames a second. Anything else (variable
// times, a rate thousandths hold exactly, a rate of 0, sound, a media in a track's edits
// or being edited) is left as it is. noErr either way; *mediaChanged says which.
OSErr SetMediaFrameRateTimeScale(Media theMedia, Fixed frameRate, Boolean* mediaChanged);
// Display times run from the earliest display time of any sample: media display time 0 is
// the first displayed frame, and GetMediaDisplayDuration reaches the end of the last one
// (its display time plus its decode duration when it was added; extending the decode
// duration later does not move it). GetMediaDisplayStartTime is therefore always 0.
TimeValue64 GetMediaDisplayStartTime(Media theMedia);
TimeValue64 GetMediaDisplayEndTime(Media theMedia);
TimeValue64 GetMediaDisplayDuration(Media theMedia);
long GetMediaSampleCount(Media theMedia);

TimeValue GetTrackDuration(Track theTrack);
TimeValue GetMovieDuration(Movie theMovie);
TimeScale GetMovieTimeScale(Movie theMovie);
// Inserts mediaDuration units of the media's display time line, from mediaTime, into the
// track at trackStart (movie time scale units; -1 = the track's end). A start past the end
// leaves an empty edit before the new one; a start inside an edit splits it. mediaTime -1
// inserts an empty edit.
OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate);
