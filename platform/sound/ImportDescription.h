// Sound sample descriptions ('stsd' entries) for the formats whose packets the importer copies,
// and for the PCM it decodes other formats to.
#pragma once

#include <vector>

#include "platform/MacTypes.h"

namespace quorvel::sound {

// Linear PCM as the importer stores it.
struct PcmLayout {
  UInt32 bits = 16;  // 8, 16, 24, 32 or 64
  bool isFloat = false;
  bool bigEndian = false;
  bool isUnsigned = false;  // 8-bit offset binary
};

// The format code of a PCM layout in a version 0/1 description: 'raw ', 'twos', 'sowt', 'in24',
// 'in32', 'fl32' or 'fl64' (0 when there is none).
OSType PcmFormat(const PcmLayout& pcm);

// Uncompressed PCM: version 0 for 8/16-bit, version 1 with 'wave' holding 'enda' for the wider
// ones, version 2 ('lpcm') above 65535 Hz.
std::vector<UInt8> MakePcmDescription(const PcmLayout& pcm, UInt32 sampleRate, UInt16 channels, OSType* format);
// A-law or µ-law: version 0, sample size 16 (what they decode to).
std::vector<UInt8> MakeCompandedDescription(OSType format, UInt32 sampleRate, UInt16 channels);
// IMA 4:1: version 1, 64 frames in 34 bytes per channel.
std::vector<UInt8> MakeIma4Description(UInt32 sampleRate, UInt16 channels);
// MPEG layer III ('.mp3'): version 1, variable compression, framesPerPacket 1152 or 576.
std::vector<UInt8> MakeMp3Description(UInt32 sampleRate, UInt16 channels, UInt32 framesPerPacket);
// AAC ('mp4a'): version 1 (2 above 65535 Hz), variable compression, with 'wave' holding 'frma',
// 'mp4a', 'esds' (around the AudioSpecificConfig) and the terminator.
std::vector<UInt8> MakeAacDescription(UInt32 sampleRate, UInt16 channels, UInt32 framesPerPacket,
                                      const std::vector<UInt8>& audioSpecificConfig, UInt32 bufferSize,
                                      UInt32 maxBitrate, UInt32 avgBitrate);

}  // namespace quorvel::sound
