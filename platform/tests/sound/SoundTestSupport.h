// Shared pieces of the sound import tests: ffmpeg, a reader of sound
// descriptions that knows nothing of the importer, and a decoder of imported packets.
#pragma once

#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "sound/SoundImport.h"

namespace quorvel::sound::testing {

using quorvel::testing::TempDir;

bool HaveFfmpeg();
// Runs ffmpeg with the arguments (a shell fragment); true when it succeeds.
bool Ffmpeg(const std::string& args);
// The LAME encoder's command line tool, which writes its own Info/LAME tag frame.
bool HaveLame();
bool Lame(const std::string& args);
inline std::vector<UInt8> ReadFile(const std::string& path) { return quorvel::testing::FileBytes(path); }
inline void WriteFile(const std::string& path, const std::vector<UInt8>& bytes) {
  quorvel::testing::WriteFileBytes(path, bytes);
}

struct Atom {
  OSType type = 0;
  std::vector<UInt8> payload;
};

// The fields of a sound description, read by the layout its version gives.
struct Description {
  UInt32 size = 0;
  OSType format = 0;
  UInt16 dataRefIndex = 0;
  UInt16 version = 0;
  UInt16 channels = 0;
  UInt16 sampleSize = 0;
  SInt16 compressionID = 0;
  UInt32 rateField = 0;  // 16.16 (v0/v1)
  UInt32 samplesPerPacket = 0, bytesPerPacket = 0, bytesPerFrame = 0, bytesPerSample = 0;
  double v2Rate = 0;  // version 2
  UInt32 v2Channels = 0, v2Bits = 0, v2Flags = 0, v2BytesPerPacket = 0, v2FramesPerPacket = 0;
  std::vector<Atom> extensions;
  std::vector<Atom> wave;                  // children of 'wave'
  std::vector<UInt8> audioSpecificConfig;  // from 'esds'
  bool ok = false;
};
Description ParseDescription(const std::vector<UInt8>& bytes);

std::string FourCC(OSType code);

// The packets' bytes, one after the other.
std::vector<UInt8> PacketBytes(const ImportedSound& sound);

// Decodes the packets one by one with libavcodec, configured from the description only, and
// returns the samples as ffmpeg's pcm_f32le or pcm_s16le would write them (by the decoder's
// sample format; *s16 tells which).
std::vector<UInt8> DecodePackets(const ImportedSound& sound, bool* s16);

// Frames GStreamer plays from a movie (decoded to 32-bit float), or -1 when it cannot.
long GstreamerFrames(const std::string& movie, int channels, const std::string& scratch);
bool HaveGstreamer();

// A QuickTime movie of the sound alone, for peers to read: the description as it stands, the
// packets in one chunk (one media sample per PCM frame, else per packet), and an edit that plays
// mediaStart .. mediaStart + playableDuration. False when the packets cannot be read.
bool WriteSoundMovie(const std::string& path, const ImportedSound& sound);

}  // namespace quorvel::sound::testing
