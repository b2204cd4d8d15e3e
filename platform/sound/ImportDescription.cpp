/*
 * Serialises sound sample descriptions into byte vectors. Each maker fills a Fields record with
 * what its format needs, and Build writes it in the layout of the chosen version, followed by any
 * extension atoms. Wide PCM and AAC wrap their extra atoms with Wave first. PCM and AAC above
 * 65535 Hz switch to version 2, whose rate is a double instead of a 16.16 number. No state is kept
 * between calls.
 */
#include "ImportDescription.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/AtomBuilder.h"

namespace quorvel::sound {

namespace {

using core::AtomBuilder;

constexpr OSType kWave = FOUR_CHAR_CODE("wave");
constexpr OSType kFrma = FOUR_CHAR_CODE("frma");

// Values for all three versions in one record. Build writes only those of the version set, so a
// maker can leave the others at their defaults.
struct Fields {
  OSType format = 0;
  UInt16 version = 0;
  UInt16 channels = 0;
  UInt16 sampleSize = 16;
  SInt16 compressionID = 0;
  UInt32 sampleRate = 0;
  // Version 1
  UInt32 samplesPerPacket = 0;
  UInt32 bytesPerPacket = 0;
  UInt32 bytesPerFrame = 0;
  UInt32 bytesPerSample = 2;
  // Version 2
  UInt32 bitsPerChannel = 0;
  UInt32 formatFlags = 0;
  UInt32 constBytesPerPacket = 0;
  UInt32 constFramesPerPacket = 0;
};

// The order and width of the writes are the format itself: readers find the fields by position.
// Begin and End must pair up around the extensions, which belong inside the entry.
std::vector<UInt8> Build(const Fields& f, const std::vector<UInt8>& extensions) {
  AtomBuilder w;
  w.Begin(f.format);
  w.Zeros(6);
  w.U16(1);  // data reference index
  w.U16(f.version);
  w.U16(0);  // revision
  w.U32(0);  // vendor
  if (f.version == 2) {
    w.U16(3);
    w.U16(16);
    w.U16(0xFFFE);
    w.U16(0);
    w.U32(0x00010000);
    // Counts from the start of the entry: 8 bytes of atom header, 16 up to the vendor and 48 of
    // version 2 fields. It must change if a field is added or removed.
    w.U32(72);  // offset of the extensions
    double rate = f.sampleRate;
    UInt64 bits = 0;
    // Copies the bit pattern of the double, where a cast would turn the rate into an integer.
    std::memcpy(&bits, &rate, sizeof bits);
    w.U64(bits);
    w.U32(f.channels);
    w.U32(0x7F000000);
    w.U32(f.bitsPerChannel);
    w.U32(f.formatFlags);
    w.U32(f.constBytesPerPacket);
    w.U32(f.constFramesPerPacket);
  } else {
    w.U16(f.channels);
    w.U16(f.sampleSize);
    w.U16(UInt16(f.compressionID));
    w.U16(0);  // packet size
    // 16.16 fixed point: 44100 becomes 0xAC440000. A rate above 65535 would lose its upper bits,
    // so it needs version 2.
    w.U32(f.sampleRate << 16);
    if (f.version == 1) {
      w.U32(f.samplesPerPacket);
      w.U32(f.bytesPerPacket);
      w.U32(f.bytesPerFrame);
      w.U32(f.bytesPerSample);
    }
  }
  w.Append(extensions);
  w.End();
  return std::move(w).Take();
}

// 'wave' with 'frma' naming the format, the given atoms, and the terminator.
std::vector<UInt8> Wave(OSType format, const std::vector<UInt8>& inner) {
  AtomBuilder w;
  w.Begin(kWave);
  w.Begin(kFrma);
  w.U32(format);
  w.End();
  w.Append(inner);
  w.Begin(0);  // terminator
  w.End();
  w.End();
  return std::move(w).Take();
}

}  // namespace

// The 24-bit, 32-bit and float codes say nothing of byte order; the 'enda' atom carries it. Signed
// 8-bit shares 'twos' with big-endian 16-bit, as a single byte has no order.
OSType PcmFormat(const PcmLayout& pcm) {
  if (pcm.isFloat) return pcm.bits == 32 ? FOUR_CHAR_CODE("fl32") : pcm.bits == 64 ? FOUR_CHAR_CODE("fl64") : 0;
  switch (pcm.bits) {
    case 8:
      return pcm.isUnsigned ? FOUR_CHAR_CODE("raw ") : FOUR_CHAR_CODE("twos");
    case 16:
      return pcm.bigEndian ? FOUR_CHAR_CODE("twos") : FOUR_CHAR_CODE("sowt");
    case 24:
      return FOUR_CHAR_CODE("in24");
    case 32:
      return FOUR_CHAR_CODE("in32");
    default:
      return 0;
  }
}

std::vector<UInt8> MakePcmDescription(const PcmLayout& pcm, UInt32 sampleRate, UInt16 channels, OSType* format) {
  Fields f;
  f.channels = channels;
  f.sampleRate = sampleRate;
  const UInt32 bytes = pcm.bits / 8;
  // Signed little-endian 24-bit stereo at 96000 Hz gets flags 4 + 8 = 12 and 6 bytes per packet, a
  // packet being one frame.
  if (sampleRate > 0xFFFF) {
    f.format = FOUR_CHAR_CODE("lpcm");
    f.version = 2;
    f.bitsPerChannel = pcm.bits;
    // Flags: 1 float, 2 big-endian, 4 signed integer, 8 packed.
    f.formatFlags =
        (pcm.isFloat ? 1u : 0u) | (pcm.bigEndian ? 2u : 0u) | (!pcm.isFloat && !pcm.isUnsigned ? 4u : 0u) | 8u;
    f.constBytesPerPacket = bytes * channels;
    f.constFramesPerPacket = 1;
    *format = f.format;
    return Build(f, {});
  }
  f.format = PcmFormat(pcm);
  *format = f.format;
  if (pcm.bits <= 16) {
    f.sampleSize = UInt16(pcm.bits);
    return Build(f, {});
  }
  f.version = 1;
  f.samplesPerPacket = 1;
  // Per channel, while bytesPerFrame covers all channels: 24-bit stereo gives 3 and 6.
  f.bytesPerPacket = bytes;
  f.bytesPerFrame = bytes * channels;
  f.bytesPerSample = 2;
  AtomBuilder enda;
  enda.Begin(FOUR_CHAR_CODE("enda"));
  // 1 marks little-endian samples, 0 big-endian.
  enda.U16(pcm.bigEndian ? 0 : 1);
  enda.End();
  return Build(f, Wave(f.format, enda.bytes()));
}

std::vector<UInt8> MakeCompandedDescription(OSType format, UInt32 sampleRate, UInt16 channels) {
  Fields f;
  f.format = format;
  f.channels = channels;
  f.sampleRate = sampleRate;
  f.sampleSize = 16;
  return Build(f, {});
}

std::vector<UInt8> MakeIma4Description(UInt32 sampleRate, UInt16 channels) {
  Fields f;
  f.format = FOUR_CHAR_CODE("ima4");
  f.version = 1;
  f.channels = channels;
  f.sampleRate = sampleRate;
  f.compressionID = -2;
  f.samplesPerPacket = 64;
  // Also per channel: a stereo packet takes 68 bytes, the value of bytesPerFrame.
  f.bytesPerPacket = 34;
  f.bytesPerFrame = 34u * channels;
  f.bytesPerSample = 2;
  return Build(f, {});
}

// Packet sizes vary, so the bytes per packet and per frame stay 0, and compression ID -2 points
// readers to the sample tables.
std::vector<UInt8> MakeMp3Description(UInt32 sampleRate, UInt16 channels, UInt32 framesPerPacket) {
  Fields f;
  f.format = FOUR_CHAR_CODE(".mp3");
  f.version = 1;
  f.channels = channels;
  f.sampleRate = sampleRate;
  f.compressionID = -2;
  f.samplesPerPacket = framesPerPacket;
  f.bytesPerSample = 2;
  return Build(f, {});
}

// Descriptors nest by their Begin and End calls: the specific config lies in the decoder config,
// and that in the ES descriptor.
std::vector<UInt8> MakeAacDescription(UInt32 sampleRate, UInt16 channels, UInt32 framesPerPacket,
                                      const std::vector<UInt8>& audioSpecificConfig, UInt32 bufferSize,
                                      UInt32 maxBitrate, UInt32 avgBitrate) {
  AtomBuilder inner;
  inner.Begin(FOUR_CHAR_CODE("mp4a"));
  inner.U32(0);
  inner.End();
  inner.BeginFull(FOUR_CHAR_CODE("esds"), 0, 0);
  inner.BeginDescriptor(0x03);  // ES_Descriptor
  inner.U16(0);                 // ES_ID
  inner.U8(0);                  // flags
  inner.BeginDescriptor(0x04);  // DecoderConfigDescriptor
  inner.U8(0x40);               // MPEG-4 audio
  inner.U8(0x15);               // audio stream
  // The field has 24 bits, so larger buffers are stored as 16777215 instead of wrapping round.
  inner.U24(std::min<UInt32>(bufferSize, 0xFFFFFF));
  inner.U32(maxBitrate);
  inner.U32(avgBitrate);
  inner.BeginDescriptor(0x05);  // DecoderSpecificInfo
  inner.Append(audioSpecificConfig);
  inner.End();
  inner.End();
  // The two End calls above closed the specific and decoder configs, so this one is a sibling of
  // the decoder config inside the ES descriptor.
  inner.BeginDescriptor(0x06);  // SLConfigDescriptor
  inner.U8(0x02);
  inner.End();
  inner.End();
  inner.End();

  Fields f;
  f.format = FOUR_CHAR_CODE("mp4a");
  f.channels = channels;
  f.sampleRate = sampleRate;
  f.compressionID = -2;
  if (sampleRate > 0xFFFF) {
    f.version = 2;
    // Bytes per packet stay 0 because AAC packets vary in size; only their frame count is
    // constant.
    f.constFramesPerPacket = framesPerPacket;
  } else {
    f.version = 1;
    f.samplesPerPacket = framesPerPacket;
    f.bytesPerSample = 2;
  }
  return Build(f, Wave(f.format, inner.bytes()));
}

}  // namespace quorvel::sound
