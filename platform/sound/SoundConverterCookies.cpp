// 'wave' extension atoms: the Sound Converter reads the source's and the output's, and the
// standard sound compression component builds the output's as its codec settings.
#include "SoundConverterCookies.h"

#include <array>
#include <utility>

#include "platform/AtomBuilder.h"
#include "platform/BigEndian.h"
#include "platform/Sound.h"

namespace quorvel::sound {

namespace {

constexpr std::array<UInt32, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};

using core::LoadU16;
using core::LoadU32;

// The atom that ends a list of 'wave' atoms: size 8, type 0.
void AppendTerminator(std::vector<UInt8>& out) {
  core::AppendU32(out, 8);
  core::AppendU32(out, kAudioTerminatorAtomType);
}

// The 'frma' atom naming the format a 'wave' atom describes.
void FormatAtom(core::AtomBuilder& b, OSType format) {
  b.Begin(kAudioFormatAtomType);
  b.U32(format);
  b.End();
}

// Reads one descriptor header at p (end e): its tag, and the body's extent.
bool ReadDescriptor(const UInt8*& p, const UInt8* e, UInt8* tag, const UInt8** bodyEnd) {
  if (p >= e) return false;
  *tag = *p++;
  UInt32 n = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= e) return false;
    const UInt8 b = *p++;
    n = (n << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  if (n > static_cast<std::size_t>(e - p)) return false;
  *bodyEnd = p + n;
  return true;
}

void ReadEsds(const UInt8* p, const UInt8* e, WaveAtoms* out) {
  if (e - p < 4) return;
  p += 4;  // version and flags
  UInt8 tag = 0;
  const UInt8* end = nullptr;
  if (!ReadDescriptor(p, e, &tag, &end) || tag != 0x03 || end - p < 3) return;
  e = end;
  const UInt8 flags = p[2];
  p += 3;
  if (flags & 0x80) p += 2;
  if ((flags & 0x40) && p < e) p += 1 + *p;
  if (flags & 0x20) p += 2;
  if (p > e || !ReadDescriptor(p, e, &tag, &end) || tag != 0x04 || end - p < 13) return;
  out->averageBitRate = LoadU32(p + 9);
  e = end;
  p += 13;
  while (p < e && ReadDescriptor(p, e, &tag, &end)) {
    if (tag == 0x05) {
      out->audioConfig.assign(p, end);
      return;
    }
    p = end;
  }
}

}  // namespace

WaveAtoms ReadWaveAtoms(const UInt8* atoms, std::size_t limit) {
  WaveAtoms out;
  if (atoms == nullptr) return out;
  std::size_t at = 0;
  while (limit - at >= 8) {
    const UInt32 size = LoadU32(atoms + at);
    const OSType type = LoadU32(atoms + at + 4);
    if (type == kAudioTerminatorAtomType || size < 8 || size > limit - at) break;
    const UInt8* body = atoms + at + 8;
    const UInt8* end = atoms + at + size;
    if (type == kAudioFormatAtomType && size >= 12) {
      out.originalFormat = LoadU32(body);
    } else if (type == kAudioEndianAtomType && size >= 10) {
      out.hasEndian = true;
      out.littleEndian = LoadU16(body) != 0;
    } else if (type == FOUR_CHAR_CODE("esds")) {
      ReadEsds(body, end, &out);
    } else if (type == kAppleLosslessFormat && size >= 36) {
      out.alacCookie.assign(atoms + at, end);
    }
    at += size;
  }
  return out;
}

std::vector<UInt8> TerminatedWaveAtoms(const UInt8* atoms, std::size_t size) {
  std::size_t at = 0;
  while (atoms != nullptr && size - at >= 8) {
    const UInt32 atomSize = LoadU32(atoms + at);
    if (LoadU32(atoms + at + 4) == kAudioTerminatorAtomType || atomSize < 8 || atomSize > size - at) break;
    at += atomSize;
  }
  std::vector<UInt8> out(atoms, atoms + at);
  AppendTerminator(out);
  return out;
}

std::vector<UInt8> AacAudioSpecificConfig(UInt32 sampleRate, UInt16 channels) {
  UInt32 index = 15;
  for (std::size_t i = 0; i < kAacRates.size(); ++i) {
    if (kAacRates[i] == sampleRate) index = static_cast<UInt32>(i);
  }
  // objectType 2 (LC):5, frequency index:4, [explicit rate:24], channel configuration:4,
  // frame length 1024, no core coder, no extension: 3 zero bits.
  UInt64 bits = 2;
  int count = 5;
  bits = (bits << 4) | index;
  count += 4;
  if (index == 15) {
    bits = (bits << 24) | (sampleRate & 0xFFFFFF);
    count += 24;
  }
  bits = (bits << 4) | (channels & 0xF);
  bits <<= 3;
  count += 7;
  const int bytes = (count + 7) / 8;
  bits <<= (bytes * 8 - count);
  std::vector<UInt8> out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<UInt8>(bits >> (8 * i)));
  return out;
}

std::vector<UInt8> AacWaveAtoms(UInt32 sampleRate, UInt16 channels, UInt32 bitRate) {
  core::AtomBuilder b;
  FormatAtom(b, kMPEG4AudioFormat);
  b.Begin(kMPEG4AudioFormat);
  b.U32(0);
  b.End();
  b.BeginFull(FOUR_CHAR_CODE("esds"), 0, 0);
  b.BeginDescriptor(0x03);  // ES_Descriptor
  b.U16(0);                 // ES_ID
  b.U8(0);                  // no flags
  b.BeginDescriptor(0x04);  // DecoderConfigDescriptor
  b.U8(0x40);               // MPEG-4 audio
  b.U8(0x15);               // audio stream
  b.U24(768u * channels);   // buffer size
  b.U32(bitRate);           // maximum
  b.U32(bitRate);           // average
  b.BeginDescriptor(0x05);  // DecoderSpecificInfo
  b.Append(AacAudioSpecificConfig(sampleRate, channels));
  b.End();
  b.End();
  b.BeginDescriptor(0x06);  // SLConfigDescriptor
  b.U8(0x02);
  b.End();
  b.End();
  b.End();
  b.Begin(kAudioTerminatorAtomType);
  b.End();
  return std::move(b).Take();
}

UInt32 AlacMaxPacketBytes(UInt16 channels, UInt16 bitDepth) {
  // Frame header and the uncompressed ("escape") form of 4096 frames, rounded up to bytes.
  const UInt32 bits = 23 + UInt32(bitDepth) * channels * 4096 + 3;
  return (bits + 7) / 8 + 8;
}

std::vector<UInt8> AlacCookie(UInt32 sampleRate, UInt16 channels, UInt16 bitDepth) {
  core::AtomBuilder b;
  b.BeginFull(kAppleLosslessFormat, 0, 0);
  b.U32(4096);  // frames per packet
  b.U8(0);      // compatible version
  b.U8(static_cast<UInt8>(bitDepth));
  b.U8(40);  // rice history multiplier
  b.U8(10);  // initial history
  b.U8(14);  // rice parameter limit
  b.U8(static_cast<UInt8>(channels));
  b.U16(255);  // maximum run
  b.U32(AlacMaxPacketBytes(channels, bitDepth));
  b.U32(0);  // average bit rate: not known in advance
  b.U32(sampleRate);
  b.End();
  return std::move(b).Take();
}

std::vector<UInt8> AlacWaveAtoms(UInt32 sampleRate, UInt16 channels, UInt16 bitDepth) {
  core::AtomBuilder b;
  FormatAtom(b, kAppleLosslessFormat);
  b.Append(AlacCookie(sampleRate, channels, bitDepth));
  b.Begin(kAudioTerminatorAtomType);
  b.End();
  return std::move(b).Take();
}

std::vector<UInt8> EndianWaveAtoms(OSType format, bool littleEndian) {
  core::AtomBuilder b;
  FormatAtom(b, format);
  b.Begin(kAudioEndianAtomType);
  b.U16(littleEndian ? 1 : 0);
  b.End();
  b.Begin(kAudioTerminatorAtomType);
  b.End();
  return std::move(b).Take();
}

}  // namespace quorvel::sound
