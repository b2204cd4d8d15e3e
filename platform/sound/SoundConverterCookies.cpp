// 'wave' extension atoms: the Sound Converter reads the source's and the output's, and the
// standard sound compression component builds the output's as its codec settings.
#include "SoundConverterCookies.h"

#include <array>

#include "platform/Sound.h"

namespace quorvel::sound {

namespace {

constexpr std::array<UInt32, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};

void PutBig32(std::vector<UInt8>& out, UInt32 v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<UInt8>(v >> shift));
}
void PutBig16(std::vector<UInt8>& out, UInt16 v) {
  out.push_back(static_cast<UInt8>(v >> 8));
  out.push_back(static_cast<UInt8>(v));
}
void PutAtom(std::vector<UInt8>& out, OSType type, const std::vector<UInt8>& payload) {
  PutBig32(out, static_cast<UInt32>(8 + payload.size()));
  PutBig32(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
}
void PutTerminator(std::vector<UInt8>& out) {
  PutBig32(out, 8);
  PutBig32(out, kAudioTerminatorAtomType);
}
// An MPEG-4 descriptor with its length in the four-byte form.
void PutDescriptor(std::vector<UInt8>& out, UInt8 tag, const std::vector<UInt8>& body) {
  out.push_back(tag);
  const auto n = static_cast<UInt32>(body.size());
  out.push_back(static_cast<UInt8>(0x80 | ((n >> 21) & 0x7F)));
  out.push_back(static_cast<UInt8>(0x80 | ((n >> 14) & 0x7F)));
  out.push_back(static_cast<UInt8>(0x80 | ((n >> 7) & 0x7F)));
  out.push_back(static_cast<UInt8>(n & 0x7F));
  out.insert(out.end(), body.begin(), body.end());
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
  out->averageBitRate = LoadBig32(p + 9);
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

UInt32 LoadBig32(const UInt8* p) {
  return (UInt32(p[0]) << 24) | (UInt32(p[1]) << 16) | (UInt32(p[2]) << 8) | UInt32(p[3]);
}
UInt16 LoadBig16(const UInt8* p) { return static_cast<UInt16>((p[0] << 8) | p[1]); }

WaveAtoms ReadWaveAtoms(const UInt8* atoms, std::size_t limit) {
  WaveAtoms out;
  if (atoms == nullptr) return out;
  std::size_t at = 0;
  while (limit - at >= 8) {
    const UInt32 size = LoadBig32(atoms + at);
    const OSType type = LoadBig32(atoms + at + 4);
    if (type == kAudioTerminatorAtomType || size < 8 || size > limit - at) break;
    const UInt8* body = atoms + at + 8;
    const UInt8* end = atoms + at + size;
    if (type == kAudioFormatAtomType && size >= 12) {
      out.originalFormat = LoadBig32(body);
    } else if (type == kAudioEndianAtomType && size >= 10) {
      out.hasEndian = true;
      out.littleEndian = LoadBig16(body) != 0;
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
    const UInt32 atomSize = LoadBig32(atoms + at);
    if (LoadBig32(atoms + at + 4) == kAudioTerminatorAtomType || atomSize < 8 || atomSize > size - at) break;
    at += atomSize;
  }
  std::vector<UInt8> out(atoms, atoms + at);
  PutTerminator(out);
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
  std::vector<UInt8> decoderSpecific = AacAudioSpecificConfig(sampleRate, channels);
  std::vector<UInt8> decoderConfig = {0x40, 0x15};
  const UInt32 bufferSize = 768u * channels;
  decoderConfig.push_back(static_cast<UInt8>(bufferSize >> 16));
  PutBig16(decoderConfig, static_cast<UInt16>(bufferSize));
  PutBig32(decoderConfig, bitRate);  // maximum
  PutBig32(decoderConfig, bitRate);  // average
  PutDescriptor(decoderConfig, 0x05, decoderSpecific);
  std::vector<UInt8> es = {0, 0, 0};  // ES_ID 0, no flags
  PutDescriptor(es, 0x04, decoderConfig);
  PutDescriptor(es, 0x06, {0x02});
  std::vector<UInt8> esds = {0, 0, 0, 0};  // version and flags
  PutDescriptor(esds, 0x03, es);

  std::vector<UInt8> out;
  std::vector<UInt8> frma;
  PutBig32(frma, kMPEG4AudioFormat);
  PutAtom(out, kAudioFormatAtomType, frma);
  PutAtom(out, kMPEG4AudioFormat, {0, 0, 0, 0});
  PutAtom(out, FOUR_CHAR_CODE("esds"), esds);
  PutTerminator(out);
  return out;
}

UInt32 AlacMaxPacketBytes(UInt16 channels, UInt16 bitDepth) {
  // Frame header and the uncompressed ("escape") form of 4096 frames, rounded up to bytes.
  const UInt32 bits = 23 + UInt32(bitDepth) * channels * 4096 + 3;
  return (bits + 7) / 8 + 8;
}

std::vector<UInt8> AlacCookie(UInt32 sampleRate, UInt16 channels, UInt16 bitDepth) {
  std::vector<UInt8> out;
  PutBig32(out, 36);
  PutBig32(out, kAppleLosslessFormat);
  PutBig32(out, 0);     // version and flags
  PutBig32(out, 4096);  // frames per packet
  out.push_back(0);     // compatible version
  out.push_back(static_cast<UInt8>(bitDepth));
  out.push_back(40);  // rice history multiplier
  out.push_back(10);  // initial history
  out.push_back(14);  // rice parameter limit
  out.push_back(static_cast<UInt8>(channels));
  PutBig16(out, 255);  // maximum run
  PutBig32(out, AlacMaxPacketBytes(channels, bitDepth));
  PutBig32(out, 0);  // average bit rate: not known in advance
  PutBig32(out, sampleRate);
  return out;
}

std::vector<UInt8> AlacWaveAtoms(UInt32 sampleRate, UInt16 channels, UInt16 bitDepth) {
  std::vector<UInt8> out;
  std::vector<UInt8> frma;
  PutBig32(frma, kAppleLosslessFormat);
  PutAtom(out, kAudioFormatAtomType, frma);
  std::vector<UInt8> cookie = AlacCookie(sampleRate, channels, bitDepth);
  out.insert(out.end(), cookie.begin(), cookie.end());
  PutTerminator(out);
  return out;
}

std::vector<UInt8> EndianWaveAtoms(OSType format, bool littleEndian) {
  std::vector<UInt8> out;
  std::vector<UInt8> frma;
  PutBig32(frma, format);
  PutAtom(out, kAudioFormatAtomType, frma);
  std::vector<UInt8> enda;
  PutBig16(enda, littleEndian ? 1 : 0);
  PutAtom(out, kAudioEndianAtomType, enda);
  PutTerminator(out);
  return out;
}

}  // namespace quorvel::sound
