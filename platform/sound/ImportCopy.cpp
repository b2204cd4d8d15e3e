// Packets through libavformat, kept as they are in the file where their bytes are verifiably at
// their offsets.
#include "ImportCopy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ImportDescription.h"
#include "Os.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace quorvel::sound {

bool ConstantFrames(const std::vector<ImportedPacket>& packets) {
  return !packets.empty() && std::all_of(packets.begin(), packets.end(),
                                         [&](const ImportedPacket& p) { return p.duration == packets[0].duration; });
}

SInt64 TotalFrames(const std::vector<ImportedPacket>& packets) {
  SInt64 total = 0;
  for (const ImportedPacket& p : packets) total += p.duration;
  return total;
}

UInt32 Bitrate(UInt64 bytes, SInt64 frames, UInt32 rate) {
  if (frames <= 0) return 0;
  const UInt64 bits = UInt64((long double)bytes * 8 * rate / frames);
  return UInt32(std::min<UInt64>(bits, 0xFFFFFFFF));
}

CopyPlan PlanCopy(const AVCodecParameters* par) {
  CopyPlan plan;
  const int channels = par->ch_layout.nb_channels;
  const int rate = par->sample_rate;
  if (channels <= 0 || channels > 0xFFFF || rate <= 0) return plan;
  const auto ch = UInt16(channels);
  const auto sr = UInt32(rate);
  PcmLayout pcm;
  bool isPcm = true;
  switch (par->codec_id) {
    case AV_CODEC_ID_PCM_U8:
      pcm = {8, false, false, true};
      break;
    case AV_CODEC_ID_PCM_S8:
      pcm = {8, false, false, false};
      break;
    case AV_CODEC_ID_PCM_S16LE:
      pcm = {16, false, false, false};
      break;
    case AV_CODEC_ID_PCM_S16BE:
      pcm = {16, false, true, false};
      break;
    case AV_CODEC_ID_PCM_S24LE:
      pcm = {24, false, false, false};
      break;
    case AV_CODEC_ID_PCM_S24BE:
      pcm = {24, false, true, false};
      break;
    case AV_CODEC_ID_PCM_S32LE:
      pcm = {32, false, false, false};
      break;
    case AV_CODEC_ID_PCM_S32BE:
      pcm = {32, false, true, false};
      break;
    case AV_CODEC_ID_PCM_F32LE:
      pcm = {32, true, false, false};
      break;
    case AV_CODEC_ID_PCM_F32BE:
      pcm = {32, true, true, false};
      break;
    case AV_CODEC_ID_PCM_F64LE:
      pcm = {64, true, false, false};
      break;
    case AV_CODEC_ID_PCM_F64BE:
      pcm = {64, true, true, false};
      break;
    default:
      isPcm = false;
  }
  // Frames padded beyond their samples are no layout a sound description can state.
  const auto packed = [&](UInt32 frameBytes) {
    return par->block_align <= 0 || UInt32(par->block_align) == frameBytes;
  };
  if (isPcm) {
    if (!packed(pcm.bits / 8 * ch)) return plan;
    plan.kind = CopyKind::pcm;
    plan.bytesPerFrame = pcm.bits / 8 * ch;
    plan.framesPerPacket = 1;
    plan.description = MakePcmDescription(pcm, sr, ch, &plan.format);
    return plan;
  }
  if (sr > 0xFFFF && par->codec_id != AV_CODEC_ID_AAC) return plan;  // no version 2 form of ours
  switch (par->codec_id) {
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      if (!packed(ch)) return plan;
      plan.kind = CopyKind::pcm;
      plan.bytesPerFrame = ch;
      plan.framesPerPacket = 1;
      plan.format = par->codec_id == AV_CODEC_ID_PCM_ALAW ? FOUR_CHAR_CODE("alaw") : FOUR_CHAR_CODE("ulaw");
      plan.description = MakeCompandedDescription(plan.format, sr, ch);
      return plan;
    case AV_CODEC_ID_ADPCM_IMA_QT:
      if (par->block_align != 0 && par->block_align != 34 * channels) return plan;
      plan.kind = CopyKind::ima4;
      plan.bytesPerFrame = 34u * ch;
      plan.framesPerPacket = 64;
      plan.format = FOUR_CHAR_CODE("ima4");
      plan.description = MakeIma4Description(sr, ch);
      return plan;
    case AV_CODEC_ID_MP3:
      if (par->frame_size != 1152 && par->frame_size != 576) return plan;
      plan.kind = CopyKind::compressed;
      plan.framesPerPacket = UInt32(par->frame_size);
      plan.format = FOUR_CHAR_CODE(".mp3");
      plan.description = MakeMp3Description(sr, ch, plan.framesPerPacket);
      return plan;
    case AV_CODEC_ID_AAC:
      // Raw frames with their AudioSpecificConfig; ADTS inside another container has none.
      if (par->extradata_size < 2 || par->extradata_size > 64) return plan;
      plan.kind = CopyKind::compressed;
      plan.framesPerPacket = par->frame_size > 0 ? UInt32(par->frame_size) : 1024;
      plan.format = FOUR_CHAR_CODE("mp4a");
      return plan;  // the description needs the packet sizes
    default:
      return plan;
  }
}

namespace {

constexpr std::size_t kFramingSlack = 32;
constexpr std::size_t kSpotCheck = 32;
constexpr unsigned kSpotEvery = 16;

// n bytes at offset, all of them; false at the end of the file or on a read error (*error).
bool ReadAt(const os::File& file, std::int64_t offset, UInt8* out, std::size_t n, os::Status* error) {
  std::size_t got = 0;
  *error = file.ReadAt(UInt64(offset), out, n, &got);
  return error->ok() && got == n;
}

}  // namespace

OSErr CopyPackets(Demuxer& demux, int index, const os::File& file, const CopyPlan& plan, ImportedSound* out,
                  bool* verified) {
  *verified = false;
  AVFormatContext* ctx = demux.ctx();
  AVStream* st = ctx->streams[index];
  const AVRational frameBase{1, st->codecpar->sample_rate};
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return memFullErr;
  std::vector<UInt8> check;
  UInt64 nextPos = UINT64_MAX;  // where the previous packet's bytes end
  unsigned continued = 0;
  std::vector<UInt8> lastTail;  // the last packet's last bytes
  os::Status readError;
  SInt64 position = 0;  // frames of the packets so far
  SInt64 pendingSkip = 0;
  SInt64 playStart = 0;
  SInt64 playEnd = 0;
  bool audible = false;
  UInt32 maxPacket = 0;
  UInt64 totalBytes = 0;
  for (;;) {
    const int r = av_read_frame(ctx, pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      const OSErr err = demux.Status(r, noErr);
      if (err != noErr) return err;
      break;  // a damaged tail: keep what came before
    }
    if (pkt->stream_index != index || pkt->size <= 0) {
      av_packet_unref(pkt.get());
      continue;
    }
    if (pkt->pos < 0) return noErr;
    const auto size = std::size_t(pkt->size);
    UInt64 pos = 0;
    if (plan.kind != CopyKind::compressed && UInt64(pkt->pos) == nextPos && size > 2 * kSpotCheck) {
      // Uncompressed sound that continues where the previous packet ended: the first and last
      // bytes of every few packets, and of the last one, show that the demuxer's positions hold,
      // without reading the file twice.
      pos = UInt64(pkt->pos);
      if (++continued % kSpotEvery == 0) {
        check.resize(2 * kSpotCheck);
        if (!ReadAt(file, pkt->pos, check.data(), kSpotCheck, &readError) ||
            !ReadAt(file, pkt->pos + std::int64_t(size - kSpotCheck), check.data() + kSpotCheck, kSpotCheck,
                    &readError)) {
          return readError.ToOSErr();
        }
        if (std::memcmp(check.data(), pkt->data, kSpotCheck) != 0 ||
            std::memcmp(check.data() + kSpotCheck, pkt->data + size - kSpotCheck, kSpotCheck) != 0) {
          return noErr;
        }
      }
    } else {
      // Containers with framing around each packet (Matroska blocks) report where the frame
      // starts; the packet's bytes follow within a few bytes.
      check.resize(size + kFramingSlack);
      std::size_t got = 0;
      if (os::Status status = file.ReadAt(UInt64(pkt->pos), check.data(), check.size(), &got); !status.ok()) {
        return status.ToOSErr();
      }
      std::size_t shift = 0;
      while (shift + size <= got && std::memcmp(check.data() + shift, pkt->data, size) != 0) ++shift;
      if (shift + size > got) return noErr;
      pos = UInt64(pkt->pos) + shift;
    }
    nextPos = pos + size;
    const std::size_t tail = std::min(size, kSpotCheck);
    lastTail.assign(pkt->data + size - tail, pkt->data + size);
    SInt64 frames = 0;
    switch (plan.kind) {
      case CopyKind::pcm: {
        frames = SInt64(size / plan.bytesPerFrame);
        if (frames > 0) out->packets.push_back({pos, UInt32(frames * plan.bytesPerFrame), UInt32(frames)});
        break;
      }
      case CopyKind::ima4: {
        const std::size_t blocks = size / plan.bytesPerFrame;
        for (std::size_t b = 0; b < blocks; ++b) {
          out->packets.push_back({pos + b * plan.bytesPerFrame, plan.bytesPerFrame, 64});
        }
        frames = SInt64(blocks) * 64;
        break;
      }
      case CopyKind::compressed: {
        frames = pkt->duration > 0 ? av_rescale_q(pkt->duration, st->time_base, frameBase) : plan.framesPerPacket;
        if (frames <= 0 || frames > 1 << 20) return noErr;
        out->packets.push_back({pos, UInt32(size), UInt32(frames)});
        maxPacket = std::max(maxPacket, UInt32(size));
        totalBytes += size;
        break;
      }
      case CopyKind::none:
        return noErr;
    }
    // What a decoder drops of this packet's output, as libavcodec does it: skip-samples side data
    // sets a count of frames to drop from here on (discarded packets use it up too), its second
    // field drops frames from this packet's end, and a discarded packet is dropped whole.
    std::size_t sideSize = 0;
    SInt64 padding = 0;
    if (const UInt8* skip = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
        skip != nullptr && sideSize >= 8) {
      pendingSkip = AV_RL32(skip);
      padding = AV_RL32(skip + 4);
    }
    const SInt64 skipped = std::min(frames, pendingSkip);
    pendingSkip -= skipped;
    const bool discarded = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
    const SInt64 front = discarded ? frames : skipped;
    const SInt64 back = discarded ? 0 : std::min(padding, frames - front);
    if (frames - front - back > 0) {
      if (!audible) playStart = position + front;
      audible = true;
      playEnd = position + frames - back;
    }
    position += frames;
    av_packet_unref(pkt.get());
  }
  if (out->packets.empty()) return invalidMovie;
  std::vector<UInt8> end(lastTail.size());
  if (!ReadAt(file, std::int64_t(nextPos - lastTail.size()), end.data(), end.size(), &readError)) {
    return readError.ToOSErr();
  }
  if (end != lastTail) return noErr;
  const AVCodecParameters* par = st->codecpar;
  out->format = plan.format;
  out->sampleRate = UInt32(par->sample_rate);
  out->channels = UInt16(par->ch_layout.nb_channels);
  out->description = plan.description;
  const SInt64 total = TotalFrames(out->packets);
  if (plan.format == FOUR_CHAR_CODE("mp4a")) {
    std::vector<UInt8> asc(par->extradata, par->extradata + par->extradata_size);
    out->description = MakeAacDescription(out->sampleRate, out->channels, plan.framesPerPacket, asc, maxPacket,
                                          Bitrate(maxPacket, plan.framesPerPacket, out->sampleRate),
                                          Bitrate(totalBytes, total, out->sampleRate));
  }
  out->constantFramesPerPacket = ConstantFrames(out->packets);
  out->mediaStart = playStart;
  out->playableDuration = playEnd - playStart;
  out->codecName = avcodec_get_name(par->codec_id);
  *verified = true;
  return noErr;
}

}  // namespace quorvel::sound
