// Drives the Sound Converter the way a client does: source bytes through a fill callback,
// the FillBuffer loop until no output is left, then the packets decoded with libavcodec.
#pragma once

#include <string>
#include <vector>

#include "platform/Sound.h"
#include "platform/testing/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace soundtest {

// Interleaved samples in [-1, 1].
struct Sound {
  int rate = 44100;
  int channels = 2;
  std::vector<float> samples;
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

// A sine on every channel (a different frequency per channel), with an optional click: one
// full-scale sample at clickFrame on every channel.
Sound Tone(int rate, int channels, double seconds, long clickFrame = -1);
// White noise, quantised to 16 bits so that it survives 16-bit formats exactly.
Sound Noise16(int rate, int channels, double seconds);

// The sound in a linear PCM format: bits 8/16/24/32, integer or float, either byte order.
// 8-bit is offset binary when unsignedBytes.
std::vector<UInt8> PcmBytes(const Sound& s, int bits, bool isFloat, bool littleEndian, bool unsignedBytes = false);

// Source fed to the converter: bytes in runs of runBytes (PCM: whole frames), described as an
// ExtendedSoundComponentData. For variable sources commonFrameSize is set to the given value.
struct FeedSource {
  std::vector<UInt8> bytes;
  std::size_t runBytes = 65536;
  SInt32 sampleFramesPerRun = 0;  // reported as desc.sampleCount
  bool variable = false;
  SInt32 commonFrameSize = 0;
  // Packets with their sizes (variable source whose packets must be told apart).
  std::vector<SInt32> packetSizes;
  std::size_t packetsPerRun = 1;

  // state
  std::size_t at = 0;
  std::size_t packetAt = 0;
  std::vector<UInt8> run;
  ExtendedSoundComponentData data{};
  int calls = 0;
  int callsAfterEnd = 0;
};
Boolean FeedProc(SoundComponentData** data, void* refCon);

struct Conversion {
  OSErr openErr = noErr;
  OSErr err = noErr;
  std::vector<std::vector<UInt8>> runs;  // each FillBuffer's bytes
  std::vector<UInt32> frames;
  std::vector<UInt32> flags;
  CompressionInfo info{};
  UInt32 maxPacket = 0;
  UInt32 bufferSize = 0;
  UnsignedFixed outRate = 0;
  SoundConverterPrimeInfo prime{};
  UInt32 endBytes = 0;
};

struct Formats {
  OSType inFormat;
  SInt16 inChannels;
  SInt16 inSampleSize;
  UInt32 inRate;
  OSType outFormat;
  SInt16 outChannels;
  SInt16 outSampleSize;
  UInt32 outRate;
};

// Runs a whole conversion. evaw/wave, when not empty, are set as compression and
// decompression parameters. outputBufferSize 0: the size a client derives from 'cmxp' and
// SoundConverterGetBufferSizes.
Conversion Convert(const Formats& f, FeedSource* source, const std::vector<UInt8>& evaw = {},
                   const std::vector<UInt8>& wave = {}, UInt32 outputBufferSize = 0);

// Decodes packets with libavcodec.
Sound Decode(AVCodecID codec, const std::vector<UInt8>& extradata, int channels, int rate, int blockAlign,
             const std::vector<std::vector<UInt8>>& packets);
// Joins runs into one packet (PCM).
std::vector<UInt8> Join(const std::vector<std::vector<UInt8>>& runs);

// Signal-to-noise ratio of got against ref, in dB, with got shifted by offsetFrames (got's
// frame offsetFrames is ref's frame 0), over the frames both have.
double SnrDb(const Sound& ref, const Sound& got, std::size_t offsetFrames = 0);

// A fresh temporary directory (removed by the caller with RemoveTree).
inline std::string MakeTempDir() { return quorvel::testing::MakeTempFolder("soundconv"); }
using quorvel::testing::RemoveTree;
inline std::vector<UInt8> ReadFile(const std::string& path) { return quorvel::testing::FileBytes(path); }
inline bool WriteFile(const std::string& path, const std::vector<UInt8>& bytes) {
  return quorvel::testing::WriteFileBytes(path, bytes);
}

}  // namespace soundtest
