// Frame scanners of the raw sound streams whose packets the importer copies: MPEG audio layer III
// and AAC in ADTS. They read only frame headers (and the tag frame of an MP3), so a long file
// costs one sequential pass over its bytes and 16 bytes of packet table per frame.
#pragma once

#include <vector>

#include "SoundImport.h"

namespace quorvel::sound {

// Sequential and random reads of the source file through one window buffer.
class ByteSource {
 public:
  ByteSource(const os::File& file, UInt64 size);
  UInt64 size() const { return size_; }
  // The n (≤ kWindow) bytes at offset, or nullptr when they pass the end of the file or a
  // read fails (then ioError() is set).
  const UInt8* Peek(UInt64 offset, std::size_t n);
  const os::Status& ioError() const { return ioError_; }

  static constexpr std::size_t kWindow = 1 << 20;

 private:
  const os::File& file_;
  UInt64 size_;
  std::vector<UInt8> buffer_;
  UInt64 start_ = 0;  // file offset of buffer_[0]
  std::size_t filled_ = 0;
  os::Status ioError_;
};

// Size of the ID3v2 tags at offset (several may follow each other), 0 when there are none.
UInt64 SkipId3v2(ByteSource& src, UInt64 offset);
// End of the audio: the file size less an ID3v1 tag and an APE tag at its end.
UInt64 AudioEnd(ByteSource& src, UInt64 begin);

struct ScanResult {
  std::vector<ImportedPacket> packets;
  UInt32 sampleRate = 0;
  UInt16 channels = 0;
  UInt32 framesPerPacket = 0;
  SInt64 mediaStart = 0;        // decoder frames before the first frame of the signal
  SInt64 playableDuration = 0;  // frames of the signal
  // AAC only: the AudioSpecificConfig built from the ADTS header.
  std::vector<UInt8> audioSpecificConfig;
  UInt32 maxPacketSize = 0;
  UInt64 totalBytes = 0;
};

enum class ScanStatus {
  ok,          // packets found
  noFrames,    // no frame of this kind in the file
  unsupported  // frames this scanner cannot copy (free-format MP3, layer I/II, ADTS with several
               // raw blocks or an in-band channel layout): the caller decodes the file instead
};

// MPEG-1/2/2.5 layer III. The Xing/Info/VBRI frame is no packet; the encoder delay and padding
// of its LAME extension become mediaStart/playableDuration in the decoder's terms (libavcodec's
// layer III decoder delays its output by 529 frames relative to the encoder's signal).
ScanStatus ScanMp3(ByteSource& src, ScanResult* out);
// AAC in ADTS: packets are the raw frames without their 7- or 9-byte headers.
ScanStatus ScanAdts(ByteSource& src, ScanResult* out);

}  // namespace quorvel::sound
