// Movie Toolbox calls on movie files in their classic form: the Finder type of a file, empty
// movies, importing a sound file into a movie, reading a media's samples and descriptions,
// creating a movie file by file record and writing its movie, and the movie's user data.
#pragma once

#include "platform/Components.h"
#include "platform/Files.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"

using UserData = struct UserDataRecord**;

constexpr OSType MovieImportType = FOUR_CHAR_CODE("eat ");
constexpr OSType kSoundFileType = FOUR_CHAR_CODE("sfil");
constexpr OSType kMovieFileType = FOUR_CHAR_CODE("MooV");
constexpr OSType HandleDataHandlerSubType = FOUR_CHAR_CODE("hndl");

struct FInfo {
  OSType fdType;
  OSType fdCreator;
  UInt16 fdFlags;
  SInt16 fdLocationV;
  SInt16 fdLocationH;
  SInt16 fdFldr;
};

// The Finder information of a file. A file has no Finder type on this system, so the type
// is decided by content as NewMovieFromFile decides: kMovieFileType for a file that starts
// with a movie atom, kSoundFileType for anything else; the creator is 0. fnfErr for a
// missing file or a directory, bdNamErr for an empty name, permErr for a file that may not
// be read.
OSErr FSpGetFInfo(const FSSpec* spec, FInfo* fndrInfo);

// A new empty movie (time scale 600) whose media cannot take samples (no file is open for
// it); tracks come into it by MovieImportFile.
Movie NewMovie(long flags);
// Where the movie's new data would go. Only a handle data reference is taken: imported
// samples stay in the file they come from, so nothing is ever written there.
OSErr SetMovieDefaultDataRef(Movie theMovie, Handle dataRef, OSType dataRefType);

// Imports theFile into theMovie through a movie import component (MovieImportType, subtype
// kSoundFileType): a new sound track at atTime whose samples stay in the sound file (or in
// decoded form in a private temporary file), with the importer's edit (encoder delay and
// padding left out). targetTrack must be null (paramErr). Errors: the importer's
// (noMovieFound for a file that is no sound, fnfErr, ...), badComponentInstance.
ComponentResult MovieImportFile(ComponentInstance ci, const FSSpec* theFile, Movie theMovie, Track targetTrack,
                                Track* usedTrack, TimeValue atTime, TimeValue* addedDuration, long inFlags,
                                long* outFlags);

// The index-th (1-based) sample description of the media, fixed fields in native byte order
// followed by its extension atoms, into descH (resized). GetMoviesError: invalidMedia,
// invalidSampleDescIndex for an index out of range, nilHandleErr, memFullErr.
void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH);
// The media time that plays at track time value (movie units), -1 where an empty edit or no
// edit plays.
TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack);
// Reads the media's samples starting with the one that holds time: the bytes of that sample
// and of the samples after it that have the same size, duration and description, as many as
// fit in maxSizeToGrow bytes (0: no limit) and maxNumberOfSamples (0: the media decides,
// here all that fit). dataOut grows when it is too small; sampleTime is the first sample's
// decode time. A media of a movie that is being recorded, or whose data is in another file,
// gives couldNotResolveDataRef; invalidTime for a time outside the media; a failed read
// gives its error with *size still the number of bytes asked for.
OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     long* sampleDescriptionIndex, long maxNumberOfSamples, long* numberOfSamples, short* sampleFlags);

// Creates the movie file of fileSpec and a new empty movie for it (as CreateMovieStorage,
// whose errors it gives); resRefNum is a reference number that CloseMovieFile closes. A file
// whose movie was never added by AddMovieResource is removed when it is closed.
OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, ScriptCode scriptTag, long createMovieFileFlags,
                      short* resRefNum, Movie* newmovie);
// AddMediaSample2 with the data in a handle, from inOffset: size bytes, numberOfSamples
// samples of equal size, each durationPerSample long. The handle's size is not checked (the
// address of a Ptr may stand for a handle); the caller vouches for the bytes.
OSErr AddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size, TimeValue durationPerSample,
                     SampleDescriptionHandle sampleDescriptionH, long numberOfSamples, short sampleFlags,
                     TimeValue* sampleTime);
// Writes the movie (its header and user data) into the file created by CreateMovieFile:
// rfNumErr for a reference number that is not open, wrPermErr for one that OpenMovieFile
// opened, the writer's errors.
OSErr AddMovieResource(Movie theMovie, short resRefNum, short* resId, ConstStr255Param resName);

// The movie's user data ('udta' items), written with the movie. Null for an invalid movie.
UserData GetMovieUserData(Movie theMovie);
// Adds the text in data (its whole size, no terminator) to the item udType, as the text of
// language or region itlRegionTag; index 1 adds the item's first text (or replaces the text
// of that tag), index 2 and on one text more. paramErr for an index below 1 or past the texts
// there, nilHandleErr, invalidMovie for a stale user data handle.
OSErr AddUserDataText(UserData theUserData, Handle data, OSType udType, long index, short itlRegionTag);
