#include "ImportScan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel::sound {

namespace {

UInt32 Be32(const UInt8* p) { return (UInt32(p[0]) << 24) | (UInt32(p[1]) << 16) | (UInt32(p[2]) << 8) | p[3]; }

// ---- MPEG audio -------------------------------------------------------------------------------

struct MpegHeader {
  bool lsf = false;  // MPEG-2 or 2.5: half the frames per packet
  int layer = 0;
  UInt32 sampleRate = 0;
  UInt16 channels = 0;
  UInt32 frameBytes = 0;  // 0 for free format
  UInt32 samples = 0;
  UInt32 sideInfo = 0;
};

// Bits that every frame of one stream shares: sync, version, layer, sampling rate.
constexpr UInt32 kMpegSameMask = 0xFFFE0C00;

bool ParseMpegHeader(UInt32 h, MpegHeader* out) {
  if ((h & 0xFFE00000) != 0xFFE00000) return false;
  const UInt32 version = (h >> 19) & 3;  // 0 = 2.5, 2 = 2, 3 = 1
  const UInt32 layerBits = (h >> 17) & 3;
  const UInt32 bitrateIndex = (h >> 12) & 15;
  const UInt32 rateIndex = (h >> 10) & 3;
  if (version == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
  static constexpr UInt32 kRates[3] = {44100, 48000, 32000};
  static constexpr UInt16 kLayer3Mpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr UInt16 kLayer3Mpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  MpegHeader m;
  m.lsf = version != 3;
  m.layer = 4 - int(layerBits);
  m.sampleRate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  m.channels = ((h >> 6) & 3) == 3 ? 1 : 2;
  const UInt32 padding = (h >> 9) & 1;
  if (m.layer == 3) {
    m.samples = m.lsf ? 576 : 1152;
    m.sideInfo = m.lsf ? (m.channels == 1 ? 9 : 17) : (m.channels == 1 ? 17 : 32);
    const UInt32 kbps = m.lsf ? kLayer3Mpeg2[bitrateIndex] : kLayer3Mpeg1[bitrateIndex];
    m.frameBytes = kbps == 0 ? 0 : (m.lsf ? 72000 : 144000) * kbps / m.sampleRate + padding;
  }
  *out = m;
  return true;
}

// ---- ADTS -------------------------------------------------------------------------------------

struct AdtsHeader {
  UInt32 objectType = 0;
  UInt32 rateIndex = 0;
  UInt32 channelConfig = 0;
  UInt32 headerBytes = 0;
  UInt32 frameBytes = 0;
  UInt32 rawBlocks = 0;
};

constexpr UInt32 kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

bool ParseAdtsHeader(const UInt8* p, AdtsHeader* out) {
  if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;  // sync, layer 0
  AdtsHeader a;
  a.headerBytes = (p[1] & 1) ? 7 : 9;
  a.objectType = (p[2] >> 6) + 1;
  a.rateIndex = (p[2] >> 2) & 15;
  a.channelConfig = ((p[2] & 1) << 2) | (p[3] >> 6);
  a.frameBytes = (UInt32(p[3] & 3) << 11) | (UInt32(p[4]) << 3) | (p[5] >> 5);
  a.rawBlocks = p[6] & 3;
  if (a.rateIndex >= 13 || a.frameBytes < a.headerBytes) return false;
  *out = a;
  return true;
}

bool SameAdtsStream(const AdtsHeader& a, const AdtsHeader& b) {
  return a.objectType == b.objectType && a.rateIndex == b.rateIndex && a.channelConfig == b.channelConfig;
}

void AddPacket(ScanResult* out, UInt64 offset, UInt32 size, UInt32 duration) {
  out->packets.push_back({offset, size, duration});
  if (size > out->maxPacketSize) out->maxPacketSize = size;
  out->totalBytes += size;
}

}  // namespace

ByteSource::ByteSource(const os::File& file, UInt64 size) : file_(file), size_(size) {}

const UInt8* ByteSource::Peek(UInt64 offset, std::size_t n) {
  if (n > kWindow || offset > size_ || n > size_ - offset) return nullptr;
  if (offset >= start_ && offset + n <= start_ + filled_) return buffer_.data() + (offset - start_);
  if (buffer_.empty()) buffer_.resize(kWindow);
  start_ = offset;
  filled_ = 0;
  const std::size_t want = std::size_t(std::min<UInt64>(kWindow, size_ - offset));
  // Fewer bytes where the file became shorter. A read error stays for the scan's end to see.
  if (os::Status status = file_.ReadAt(offset, buffer_.data(), want, &filled_); !status.ok()) ioError_ = status;
  return filled_ >= n ? buffer_.data() : nullptr;
}

UInt64 SkipId3v2(ByteSource& src, UInt64 offset) {
  UInt64 at = offset;
  while (const UInt8* p = src.Peek(at, 10)) {
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF || ((p[6] | p[7] | p[8] | p[9]) & 0x80)) break;
    const UInt64 body = (UInt64(p[6]) << 21) | (UInt64(p[7]) << 14) | (UInt64(p[8]) << 7) | p[9];
    at += 10 + body + ((p[5] & 0x10) ? 10 : 0);
  }
  return at - offset;
}

UInt64 AudioEnd(ByteSource& src, UInt64 begin) {
  UInt64 end = src.size();
  if (end >= begin + 128) {
    const UInt8* p = src.Peek(end - 128, 3);
    if (p != nullptr && std::memcmp(p, "TAG", 3) == 0) end -= 128;
  }
  if (end >= begin + 32) {
    // APE tag footer: "APETAGEX", version, size (items + footer), count, flags (bit 31: has a header).
    const UInt8* p = src.Peek(end - 32, 32);
    if (p != nullptr && std::memcmp(p, "APETAGEX", 8) == 0) {
      auto le32 = [](const UInt8* q) {
        return UInt32(q[0]) | (UInt32(q[1]) << 8) | (UInt32(q[2]) << 16) | (UInt32(q[3]) << 24);
      };
      const UInt64 tag = UInt64(le32(p + 12)) + ((le32(p + 20) & 0x80000000u) ? 32 : 0);
      if (tag <= end - begin) end -= tag;
    }
  }
  return end;
}

namespace {

// A frame header at offset that matches the stream (when ref != 0) and fits before end.
bool MpegFrameAt(ByteSource& src, UInt64 offset, UInt64 end, UInt32 ref, MpegHeader* m, UInt32* raw) {
  if (offset + 4 > end) return false;
  const UInt8* p = src.Peek(offset, 4);
  if (p == nullptr) return false;
  const UInt32 h = Be32(p);
  if (ref != 0 && (h & kMpegSameMask) != (ref & kMpegSameMask)) return false;
  if (!ParseMpegHeader(h, m) || m->layer != 3 || m->frameBytes < 4 + m->sideInfo) return false;
  if (m->frameBytes > end - offset) return false;
  *raw = h;
  return true;
}

// The next offset from `from` where a frame starts that another frame (or the end) follows.
bool ResyncMpeg(ByteSource& src, UInt64 from, UInt64 end, UInt32 ref, UInt64* found) {
  for (UInt64 at = from; at + 4 <= end; ++at) {
    const UInt8* p = src.Peek(at, 1);
    if (p == nullptr) return false;
    if (*p != 0xFF) continue;
    MpegHeader m, next;
    UInt32 h, h2;
    if (!MpegFrameAt(src, at, end, ref, &m, &h)) continue;
    const UInt64 after = at + m.frameBytes;
    if (after == end || MpegFrameAt(src, after, end, h, &next, &h2)) {
      *found = at;
      return true;
    }
  }
  return false;
}

// Fields of the Xing/Info tag frame and its LAME extension.
struct VbrTag {
  bool present = false;
  UInt32 frames = 0;  // audio frames after the tag frame, 0 when unknown
  bool hasDelay = false;
  UInt32 delay = 0;
  UInt32 padding = 0;
};

VbrTag ReadVbrTag(ByteSource& src, UInt64 offset, const MpegHeader& m) {
  VbrTag tag;
  const UInt8* f = src.Peek(offset, m.frameBytes);
  if (f == nullptr) return tag;
  const UInt8* end = f + m.frameBytes;
  const UInt8* x = f + 4 + m.sideInfo;
  if (x + 8 <= end && (std::memcmp(x, "Xing", 4) == 0 || std::memcmp(x, "Info", 4) == 0)) {
    const UInt32 flags = Be32(x + 4);
    const UInt8* q = x + 8;
    bool hasBytes = false;
    if (flags & 1) {
      if (q + 4 > end) return tag;
      tag.frames = Be32(q);
      q += 4;
    }
    if (flags & 2) {
      hasBytes = true;
      q += 4;
    }
    if (flags & 4) q += 100;
    if (flags & 8) q += 4;
    tag.present = (flags & 1) != 0 || hasBytes;
    // LAME extension: 9-byte encoder version, then 12 bytes of other fields, then 12-bit delay
    // and 12-bit padding.
    if (tag.present && q + 24 <= end &&
        (std::memcmp(q, "LAME", 4) == 0 || std::memcmp(q, "Lavf", 4) == 0 || std::memcmp(q, "Lavc", 4) == 0)) {
      const UInt32 v = (UInt32(q[21]) << 16) | (UInt32(q[22]) << 8) | q[23];
      tag.hasDelay = true;
      tag.delay = v >> 12;
      tag.padding = v & 0xFFF;
    }
    return tag;
  }
  const UInt8* v = f + 36;
  if (v + 18 <= end && std::memcmp(v, "VBRI", 4) == 0) {
    tag.frames = Be32(v + 14);
    tag.present = true;
  }
  return tag;
}

// libavcodec's layer III decoder emits its first output this many frames late.
constexpr UInt32 kMp3DecoderDelay = 529;

}  // namespace

ScanStatus ScanMp3(ByteSource& src, ScanResult* out) {
  const UInt64 begin = SkipId3v2(src, 0);
  const UInt64 end = AudioEnd(src, begin);
  UInt64 at = 0;
  if (!ResyncMpeg(src, begin, end, 0, &at)) {
    // Free format and layers I and II are MPEG audio too, but not ours to copy.
    for (UInt64 probe = begin; probe + 4 <= end && probe < begin + 65536; ++probe) {
      const UInt8* p = src.Peek(probe, 4);
      MpegHeader m;
      if (p != nullptr && ParseMpegHeader(Be32(p), &m) && (m.layer != 3 || m.frameBytes == 0)) {
        return ScanStatus::unsupported;
      }
    }
    return ScanStatus::noFrames;
  }
  MpegHeader first;
  UInt32 ref = 0;
  MpegFrameAt(src, at, end, 0, &first, &ref);
  const VbrTag tag = ReadVbrTag(src, at, first);
  if (tag.present) at += first.frameBytes;
  out->sampleRate = first.sampleRate;
  out->channels = first.channels;
  out->framesPerPacket = first.samples;
  // Room for the frames at the first frame's size, and some more for a variable rate.
  out->packets.reserve(std::size_t(std::min<UInt64>((end - at) / first.frameBytes * 5 / 4 + 16, 1u << 22)));
  while (at < end) {
    MpegHeader m;
    UInt32 h;
    if (!MpegFrameAt(src, at, end, ref, &m, &h)) {
      UInt64 next = 0;
      if (!ResyncMpeg(src, at + 1, end, ref, &next)) break;
      at = next;
      continue;
    }
    AddPacket(out, at, m.frameBytes, m.samples);
    at += m.frameBytes;
  }
  if (!src.ioError().ok()) return ScanStatus::noFrames;
  if (out->packets.empty()) return ScanStatus::noFrames;
  const SInt64 total = SInt64(out->packets.size()) * first.samples;
  SInt64 start = 0;
  SInt64 stop = total;
  if (tag.hasDelay) {
    start = std::min<SInt64>(total, tag.delay + kMp3DecoderDelay);
    // The padding counts from the end the tag frame announces; a stream with another number of
    // frames (cut short, or appended to) keeps its end.
    if (tag.frames == out->packets.size()) stop = std::max<SInt64>(start, total - tag.padding + kMp3DecoderDelay);
    stop = std::min(stop, total);
  }
  out->mediaStart = start;
  out->playableDuration = stop - start;
  return ScanStatus::ok;
}

namespace {

bool AdtsFrameAt(ByteSource& src, UInt64 offset, UInt64 end, const AdtsHeader* ref, AdtsHeader* a) {
  if (offset + 7 > end) return false;
  const UInt8* p = src.Peek(offset, 7);
  if (p == nullptr || !ParseAdtsHeader(p, a)) return false;
  if (ref != nullptr && !SameAdtsStream(*a, *ref)) return false;
  return a->frameBytes <= end - offset;
}

bool ResyncAdts(ByteSource& src, UInt64 from, UInt64 end, const AdtsHeader* ref, UInt64* found) {
  for (UInt64 at = from; at + 7 <= end; ++at) {
    const UInt8* p = src.Peek(at, 1);
    if (p == nullptr) return false;
    if (*p != 0xFF) continue;
    AdtsHeader a, next;
    if (!AdtsFrameAt(src, at, end, ref, &a)) continue;
    const UInt64 after = at + a.frameBytes;
    if (after == end || AdtsFrameAt(src, after, end, &a, &next)) {
      *found = at;
      return true;
    }
  }
  return false;
}

}  // namespace

ScanStatus ScanAdts(ByteSource& src, ScanResult* out) {
  const UInt64 begin = SkipId3v2(src, 0);
  const UInt64 end = AudioEnd(src, begin);
  UInt64 at = 0;
  if (!ResyncAdts(src, begin, end, nullptr, &at)) return ScanStatus::noFrames;
  AdtsHeader first;
  AdtsFrameAt(src, at, end, nullptr, &first);
  if (first.channelConfig == 0) return ScanStatus::unsupported;  // layout in a program config element
  while (at < end) {
    AdtsHeader a;
    if (!AdtsFrameAt(src, at, end, &first, &a)) {
      UInt64 next = 0;
      if (!ResyncAdts(src, at + 1, end, &first, &next)) break;
      at = next;
      continue;
    }
    // Several raw blocks in one frame have no boundaries we could cut at without parsing them.
    if (a.rawBlocks != 0) return ScanStatus::unsupported;
    if (a.frameBytes > a.headerBytes) AddPacket(out, at + a.headerBytes, a.frameBytes - a.headerBytes, 1024);
    at += a.frameBytes;
  }
  if (!src.ioError().ok() || out->packets.empty()) return ScanStatus::noFrames;
  out->sampleRate = kAdtsRates[first.rateIndex];
  out->channels = UInt16(first.channelConfig == 7 ? 8 : first.channelConfig);
  out->framesPerPacket = 1024;
  out->mediaStart = 0;
  out->playableDuration = SInt64(out->packets.size()) * 1024;
  // AudioSpecificConfig: object type (5 bits), frequency index (4), channel configuration (4),
  // 1024-frame packets, no core coder, no extension.
  out->audioSpecificConfig = {UInt8((first.objectType << 3) | (first.rateIndex >> 1)),
                              UInt8(((first.rateIndex & 1) << 7) | (first.channelConfig << 3))};
  return ScanStatus::ok;
}

}  // namespace quorvel::sound
