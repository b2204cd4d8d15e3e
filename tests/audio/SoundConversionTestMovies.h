// Source movies for the sound conversion tests, and the movie-file calls the conversion
// makes that the movie layer does not offer yet. Sources are registered by path; opening one
// builds a real in-memory movie (tracks, media, samples and edits of the movie layer) whose
// sample bytes are served by GetMediaSample from here. The destination is written by the
// movie layer's own writer, so the files are real movie files for ffprobe, ffmpeg and
// GStreamer.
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
};

void AddSource(const std::string& fullPath, SourceFile file);
// Forgets the sources and closes the storage of every source movie made.
void ResetSources();

// What the conversion asked for.
struct Observed {
  std::vector<long> readSizes;                           // maxSizeToGrow of every GetMediaSample
  std::vector<std::pair<OSType, std::string>> userData;  // of the last destination movie
  int destinationsCreated = 0;
};
Observed& Seen();

// A sound description in native order: version 0 (36 bytes) or 1 (52 bytes), then
// extension atoms (wrapped in a 'wave' atom when wave is not empty).
std::vector<UInt8> SoundDescriptionBytes(OSType format, int channels, int sampleSize, UInt32 rate, SInt16 compressionID,
                                         UInt32 samplesPerPacket, const std::vector<UInt8>& wave = {});

}  // namespace conversiontest
