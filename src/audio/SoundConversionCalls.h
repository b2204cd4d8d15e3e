// Movie Toolbox, File Manager and import calls the sound conversion makes beyond what
// platform/Movies.h declares: the Finder type of the source, importing a sound file into a
// movie, reading the sound media's samples and description, and the classic movie-file
// calls that write the destination. Each moves to the platform header once the movie layer
// has it.
#pragma once

#include "platform/Components.h"
#include "platform/Files.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"
#include "platform/Sound.h"

using UserData = struct UserDataRecord**;

constexpr OSType MovieImportType = FOUR_CHAR_CODE("eat ");
constexpr OSType kSoundFileType = FOUR_CHAR_CODE("sfil");
constexpr OSType HandleDataHandlerSubType = FOUR_CHAR_CODE("hndl");

struct FInfo {
  OSType fdType;
  OSType fdCreator;
  UInt16 fdFlags;
  SInt16 fdLocationV;
  SInt16 fdLocationH;
  SInt16 fdFldr;
};

OSErr FSpGetFInfo(const FSSpec* spec, FInfo* fndrInfo);

Movie NewMovie(long flags);
OSErr SetMovieDefaultDataRef(Movie theMovie, Handle dataRef, OSType dataRefType);
ComponentResult MovieImportFile(ComponentInstance ci, const FSSpec* theFile, Movie theMovie, Track targetTrack,
                                Track* usedTrack, TimeValue atTime, TimeValue* addedDuration, long inFlags,
                                long* outFlags);

void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH);
TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack);
OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     long* sampleDescriptionIndex, long maxNumberOfSamples, long* numberOfSamples, short* sampleFlags);

OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, ScriptCode scriptTag, long createMovieFileFlags,
                      short* resRefNum, Movie* newmovie);
OSErr AddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size, TimeValue durationPerSample,
                     SampleDescriptionHandle sampleDescriptionH, long numberOfSamples, short sampleFlags,
                     TimeValue* sampleTime);
OSErr AddMovieResource(Movie theMovie, short resRefNum, short* resId, ConstStr255Param resName);
UserData GetMovieUserData(Movie theMovie);
OSErr AddUserDataText(UserData theUserData, Handle data, OSType udType, long index, short itlRegionTag);
