// Source movies for the sound conversion tests, and what the conversion asked of the movie
// layer. Each source is registered by path and written there as a real movie file (tracks,
// samples, descriptions and edits through the movie layer's writer; a sound file is there
// already), which the movie layer opens and reads as the conversion asks. The conversion's
// calls of FSpGetFInfo, GetMediaSample, CreateMovieFile and AddUserDataText pass through
// observers that note them (and can make one read fail) before the movie layer answers.
// The destinations are real movie files for ffprobe, ffmpeg and GStreamer.
#pragma once

#include <string>
#include <vector>

#include "audio/SoundConversionCalls.h"

namespace conversiontest {

struct SourcePacket {
  std::vector<UInt8> bytes;
  TimeValue duration = 0;  // media units
};

struct SourceTrack {
  OSType mediaType = SoundMediaType;
  std::vector<UInt8> description;  // native SoundDescription fields, then extension atoms
  TimeScale timeScale = 44100;
  // Linear PCM: one byte run of whole frames; media samples are frames of bytesPerFrame.
  bool frames = false;
  UInt32 bytesPerFrame = 0;
  std::vector<UInt8> frameBytes;
  // Compressed: one media sample per packet.
  std::vector<SourcePacket> packets;
  TimeValue mediaStart = 0;  // the edit's first media time
  TimeValue playable = -1;   // the edit's length in media units; -1: to the end
  bool hasMedia = true;
};

struct SourceFile {
  OSType fileType = FOUR_CHAR_CODE("MooV");  // 'sfil': imported as a sound file
  std::vector<SourceTrack> tracks;
  int failReadAt = -1;  // GetMediaSample call (0-based) that fails after reading bytes
  int failAddAt = -1;   // AddMediaSample call (0-based) of the conversion that fails (disk full)
};

void AddSource(const std::string& fullPath, SourceFile file);
// Forgets the sources and what was observed.
void ResetSources();

// What the conversion asked for.
struct Observed {
  std::vector<long> readSizes;                           // maxSizeToGrow of every GetMediaSample
  std::vector<std::pair<OSType, std::string>> userData;  // of the last destination movie
  int destinationsCreated = 0;
  int moviesStored = 0;  // AddMovieResource calls that succeeded
};
Observed& Seen();

// A sound description in native order: version 0 (36 bytes) or 1 (52 bytes), then
// extension atoms (wrapped in a 'wave' atom when wave is not empty).
std::vector<UInt8> SoundDescriptionBytes(OSType format, int channels, int sampleSize, UInt32 rate, SInt16 compressionID,
                                         UInt32 samplesPerPacket, const std::vector<UInt8>& wave = {});

}  // namespace conversiontest

// The observers the conversion's calls are renamed to in this test build.
OSErr ObservedFSpGetFInfo(const FSSpec* spec, FInfo* fndrInfo);
OSErr ObservedGetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                             TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle desc,
                             long* descIndex, long maxNumberOfSamples, long* numberOfSamples, short* flags);
OSErr ObservedCreateMovieFile(const FSSpec* fileSpec, OSType creator, ScriptCode scriptTag, long createMovieFileFlags,
                              short* resRefNum, Movie* newmovie);
OSErr ObservedAddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size,
                             TimeValue durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                             long numberOfSamples, short sampleFlags, TimeValue* sampleTime);
OSErr ObservedAddMovieResource(Movie theMovie, short resRefNum, short* resId, const unsigned char* resName);
OSErr ObservedAddUserDataText(UserData theUserData, Handle data, OSType udType, long index, short itlRegionTag);
