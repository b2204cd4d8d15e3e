// The copy plan: which sound streams of a container are kept packet for packet as they are in
// the file, with the sound description they get, and the verification that each packet's bytes
// are where the demuxer says.
#pragma once

#include <vector>

#include "ImportDemuxer.h"
#include "SoundImport.h"

namespace quorvel::sound {

enum class CopyKind { none, pcm, ima4, compressed };

struct CopyPlan {
  CopyKind kind = CopyKind::none;
  UInt32 bytesPerFrame = 0;  // pcm; ima4: bytes of one packet
  UInt32 framesPerPacket = 0;
  std::vector<UInt8> description;
  OSType format = 0;
};

// How the stream's packets are kept as they are, if they can be.
CopyPlan PlanCopy(const AVCodecParameters* par);

// Reads every packet of the stream and keeps those whose bytes are at their offset in the file.
// *verified is false when some packet is not (the caller decodes instead).
OSErr CopyPackets(Demuxer& demux, int index, const os::File& file, const CopyPlan& plan, ImportedSound* out,
                  bool* verified);

// Figures of a packet table.
bool ConstantFrames(const std::vector<ImportedPacket>& packets);
SInt64 TotalFrames(const std::vector<ImportedPacket>& packets);
// Bits per second of bytes that last frames at rate (0 for no frames), at most 2^32 - 1.
UInt32 Bitrate(UInt64 bytes, SInt64 frames, UInt32 rate);

}  // namespace quorvel::sound
