// The atoms of a sound description's 'wave' extension: reading the ones the Sound Converter
// needs ('frma', 'enda', 'esds', 'alac') and building them for an output format.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/MacTypes.h"

namespace quorvel::sound {

// The most bytes a 'wave' atom list passed without its size is read for.
constexpr std::size_t kMaxWaveAtomsBytes = 1 << 16;

struct WaveAtoms {
  OSType originalFormat = 0;       // 'frma'
  bool hasEndian = false;          // 'enda' present
  bool littleEndian = false;       // its value
  std::vector<UInt8> audioConfig;  // 'esds' AudioSpecificConfig
  UInt32 averageBitRate = 0;       // 'esds' avgBitrate
  std::vector<UInt8> alacCookie;   // the whole 'alac' atom (36 bytes), header included
};

// Reads a list of atoms that ends with a terminator atom (size 8, type 0), at most limit
// bytes. Atoms it does not know are skipped; reading stops at the terminator, at an atom that
// does not fit, or at the limit.
WaveAtoms ReadWaveAtoms(const UInt8* atoms, std::size_t limit);

// The whole atoms at the start of size bytes (up to the first that does not fit or a
// terminator), followed by a terminator: a list that ReadWaveAtoms reads inside its bytes.
std::vector<UInt8> TerminatedWaveAtoms(const UInt8* atoms, std::size_t size);

// Bytes of one atom list (the payload of a 'wave' extension) that ends with the terminator.
std::vector<UInt8> AacWaveAtoms(UInt32 sampleRate, UInt16 channels, UInt32 bitRate);
std::vector<UInt8> AlacWaveAtoms(UInt32 sampleRate, UInt16 channels, UInt16 bitDepth);
std::vector<UInt8> EndianWaveAtoms(OSType format, bool littleEndian);

// AudioSpecificConfig of AAC-LC at sampleRate with channels (a rate outside the table is
// written with the explicit 24-bit form).
std::vector<UInt8> AacAudioSpecificConfig(UInt32 sampleRate, UInt16 channels);
// The 'alac' atom (36 bytes) of ALAC with 4096 frames per packet.
std::vector<UInt8> AlacCookie(UInt32 sampleRate, UInt16 channels, UInt16 bitDepth);
// The most bytes one ALAC packet of 4096 frames can take.
UInt32 AlacMaxPacketBytes(UInt16 channels, UInt16 bitDepth);

}  // namespace quorvel::sound
