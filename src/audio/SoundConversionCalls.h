// Movie Toolbox, File Manager and import calls the sound conversion makes beyond what
// platform/Movies.h declares: opening a source movie (as a movie file or by importing a
// sound file), reading its sound media, and the classic movie-file calls that write the
// destination.
#pragma once

#include "platform/Components.h"
#include "platform/Files.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"
#include "platform/Sound.h"

using UserData = struct UserDataRecord**;

// The constants are the conversion's own copies (in this file's unnamed namespace), so that
// they give way to the platform header's when it declares them too.
namespace {
constexpr short newMovieActive = 1 << 0;
constexpr SInt8 fsRdPerm = 1;
constexpr long movieTrackMediaType = 1L << 0;
constexpr OSType MovieImportType = FOUR_CHAR_CODE("eat ");
constexpr OSType kSoundFileType = FOUR_CHAR_CODE("sfil");
constexpr OSType HandleDataHandlerSubType = FOUR_CHAR_CODE("hndl");
constexpr ScriptCode smSystemScript = -1;
constexpr long createMovieFileDontCreateResFile = 1L << 28;
}  // namespace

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

OSErr OpenMovieFile(const FSSpec* fileSpec, short* resRefNum, SInt8 permission);
OSErr NewMovieFromFile(Movie* theMovie, short resRefNum, short* resId, StringPtr resName, short newMovieFlags,
                       Boolean* dataRefWasChanged);
OSErr CloseMovieFile(short resRefNum);

Track GetMovieIndTrackType(Movie theMovie, long index, OSType trackType, long flags);
Media GetTrackMedia(Track theTrack);
void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH);
TimeValue GetMediaDuration(Media theMedia);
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
