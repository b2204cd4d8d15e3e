/*
 * Makes synthetic sounds, packs them as PCM bytes, pushes them through a Sound Converter and
 * measures what comes out. A FeedSource carries the input and its read position: Convert passes it
 * as refCon, and FeedProc advances it on each call, so it has to be rewound before a second
 * conversion. Convert gathers the output of the fill loop run by run, and Decode turns such runs
 * back into floats through libavcodec. SnrDb then compares two sounds, shifted by the priming
 * frames when the format has them.
 */
#include "SoundConverterHarness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace soundtest {

Sound Tone(int rate, int channels, double seconds, long clickFrame) {
  Sound s;
  s.rate = rate;
  s.channels = channels;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  s.samples.resize(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Channel 0 gets 550 Hz and channel 1 gets 990 Hz, so swapped or merged channels show up in
      // a comparison.
      const double f = 440.0 * (c + 1) + 110.0;
      s.samples[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * double(i) / rate));
    }
  }
  // The default of -1 means no click, and a frame past the end is ignored.
  if (clickFrame >= 0 && static_cast<std::size_t>(clickFrame) < frames) {
    for (int c = 0; c < channels; ++c) s.samples[static_cast<std::size_t>(clickFrame) * channels + c] = 1.0f;
  }
  return s;
}

Sound Noise16(int rate, int channels, double seconds) {
  Sound s;
  s.rate = rate;
  s.channels = channels;
  // The fixed seed makes the noise the same on every run. Dividing by 32768 is exact in a float,
  // so PcmBytes recovers the same 16-bit integers.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> dist(-20000, 20000);
  s.samples.resize(static_cast<std::size_t>(seconds * rate) * static_cast<std::size_t>(channels));
  for (float& v : s.samples) v = static_cast<float>(dist(gen)) / 32768.0f;
  return s;
}

std::vector<UInt8> PcmBytes(const Sound& s, int bits, bool isFloat, bool littleEndian, bool unsignedBytes) {
  const int bytes = bits / 8;
  std::vector<UInt8> out;
  out.reserve(s.samples.size() * static_cast<std::size_t>(bytes));
  for (float v : s.samples) {
    UInt8 b[8] = {};
    if (isFloat && bits == 32) {
      float f = v;
      UInt32 u;
      std::memcpy(&u, &f, 4);
      for (int i = 0; i < 4; ++i) b[i] = static_cast<UInt8>(u >> (24 - 8 * i));
    } else if (isFloat) {
      double d = v;
      UInt64 u;
      std::memcpy(&u, &d, 8);
      for (int i = 0; i < 8; ++i) b[i] = static_cast<UInt8>(u >> (56 - 8 * i));
    } else {
      const double scale = std::ldexp(1.0, bits - 1);
      // Full scale is asymmetric: at 16 bits 1.0 scales to 32768 and is clamped to 32767, while
      // -1.0 stays at -32768.
      const long long q = std::llround(std::clamp<double>(v * scale, -scale, scale - 1));
      UInt64 u = static_cast<UInt64>(q);
      if (bits == 8 && unsignedBytes) u = static_cast<UInt64>(q + 128);
      for (int i = 0; i < bytes; ++i) b[i] = static_cast<UInt8>(u >> (8 * (bytes - 1 - i)));
    }
    // Each branch builds the sample with its high byte first. Only the bytes in use are reversed,
    // so the unused tail of b stays out of the output.
    if (littleEndian) std::reverse(b, b + bytes);
    out.insert(out.end(), b, b + bytes);
  }
  return out;
}

Boolean FeedProc(SoundComponentData** data, void* refCon) {
  auto* src = static_cast<FeedSource*>(refCon);
  ++src->calls;
  *data = &src->data.desc;
  if (src->at >= src->bytes.size()) {
    ++src->callsAfterEnd;
    src->data.desc.buffer = nullptr;
    src->data.desc.sampleCount = 0;
    src->data.bufferSize = 0;
    return false;
  }
  std::size_t n = std::min(src->runBytes, src->bytes.size() - src->at);
  // Explicit packet sizes replace runBytes: the run is the sum of the next packetsPerRun sizes,
  // which therefore have to add up to no more than bytes holds.
  if (!src->packetSizes.empty()) {
    n = 0;
    for (std::size_t i = 0; i < src->packetsPerRun && src->packetAt < src->packetSizes.size(); ++i) {
      n += static_cast<std::size_t>(src->packetSizes[src->packetAt++]);
    }
  }
  // The run is copied into the source itself, so the pointer handed out stays valid until the next
  // call replaces it.
  src->run.assign(src->bytes.begin() + static_cast<std::ptrdiff_t>(src->at),
                  src->bytes.begin() + static_cast<std::ptrdiff_t>(src->at + n));
  src->at += n;
  ExtendedSoundComponentData& d = src->data;
  d.desc.flags = kExtendedSoundData;
  d.desc.buffer = src->run.data();
  d.desc.sampleCount = src->sampleFramesPerRun;
  d.recordSize = sizeof(ExtendedSoundComponentData);
  d.extendedFlags = kExtendedSoundBufferSizeValid | (src->variable ? kExtendedSoundCommonFrameSizeValid : 0);
  d.bufferSize = static_cast<SInt32>(n);
  // Without a given common size the whole run is declared as one frame, which is right when a run
  // holds a single packet.
  d.commonFrameSize = src->variable ? (src->commonFrameSize > 0 ? src->commonFrameSize : static_cast<SInt32>(n)) : 0;
  return true;
}

Conversion Convert(const Formats& f, FeedSource* source, const std::vector<UInt8>& evaw, const std::vector<UInt8>& wave,
                   UInt32 outputBufferSize) {
  Conversion c;
  SoundComponentData in{0, f.inFormat, f.inChannels, f.inSampleSize, f.inRate << 16, 0, nullptr, 0};
  SoundComponentData out{0x80, f.outFormat, f.outChannels, f.outSampleSize, f.outRate << 16, 0, nullptr, 0};
  SoundConverter sc = nullptr;
  c.openErr = SoundConverterOpen(&in, &out, &sc);
  // A failed open leaves err at noErr, so callers that expect it to fail have to look at openErr.
  if (c.openErr != noErr) return c;
  SoundConverterSetInfo(sc, siClientAcceptsVBR, reinterpret_cast<void*>(1));
  UnsignedFixed rate = f.outRate << 16;
  SoundConverterSetInfo(sc, siCompressionSampleRate, &rate);
  SInt16 channels = f.outChannels;
  SoundConverterSetInfo(sc, siCompressionChannels, &channels);
  std::vector<UInt8> evawCopy = evaw;
  std::vector<UInt8> waveCopy = wave;
  if (!evawCopy.empty()) c.err = SoundConverterSetInfo(sc, siCompressionParams, evawCopy.data());
  if (!waveCopy.empty()) SoundConverterSetInfo(sc, siDecompressionParams, waveCopy.data());
  // Preset to the requested rate, then passed to the converter to be replaced by the rate it will
  // really produce.
  c.outRate = rate;
  SoundConverterGetInfo(sc, siCompressionOutputSampleRate, &c.outRate);
  if (c.err == noErr) c.err = SoundConverterBeginConversion(sc);
  c.info.recordSize = sizeof(CompressionInfo);
  if (c.err == noErr) c.err = SoundConverterGetInfo(sc, siCompressionFactor, &c.info);
  SoundConverterGetInfo(sc, siCompressionMaxPacketSize, &c.maxPacket);
  SoundConverterGetBufferSizes(sc, 65536, nullptr, nullptr, &c.bufferSize);
  UInt32 size = outputBufferSize;
  if (size == 0) size = std::max(c.bufferSize, c.maxPacket == 0 ? 65536u : c.maxPacket);
  // The converter is told of size bytes only. The 64 bytes behind them hold a pattern that is
  // checked after each fill, so an overrun turns into err -1.
  std::vector<UInt8> buffer(size + 64, 0xEE);
  bool done = false;
  while (c.err == noErr && !done) {
    UInt32 bytes = 0, frames = 0, flags = 0;
    c.err = SoundConverterFillBuffer(sc, FeedProc, source, buffer.data(), size, &bytes, &frames, &flags);
    if (c.err != noErr) break;
    for (std::size_t i = size; i < buffer.size(); ++i) {
      if (buffer[i] != 0xEE) {
        c.err = -1;  // wrote past the buffer
        break;
      }
    }
    if (!(flags & kSoundConverterHasLeftOverData)) done = true;
    c.flags.push_back(flags);
    // runs and frames grow together and share an index, but flags gets an entry for every
    // successful call, even one without output, so it can be longer.
    if (bytes > 0) {
      c.runs.emplace_back(buffer.begin(), buffer.begin() + bytes);
      c.frames.push_back(frames);
    }
    if (c.runs.size() > 2000000) c.err = -2;
  }
  // Read after the loop, because the padding in the last packet depends on the length of the whole
  // source.
  SoundConverterGetInfo(sc, siConverterPrimeInfo, &c.prime);
  UInt32 endFrames = 0;
  SoundConverterEndConversion(sc, buffer.data(), &endFrames, &c.endBytes);
  SoundConverterClose(sc);
  return c;
}

std::vector<UInt8> Join(const std::vector<std::vector<UInt8>>& runs) {
  std::vector<UInt8> out;
  for (const auto& r : runs) out.insert(out.end(), r.begin(), r.end());
  return out;
}

Sound Decode(AVCodecID codecId, const std::vector<UInt8>& extradata, int channels, int rate, int blockAlign,
             const std::vector<std::vector<UInt8>>& packets) {
  Sound s;
  s.rate = rate;
  s.channels = channels;
  const AVCodec* codec = avcodec_find_decoder(codecId);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->sample_rate = rate;
  ctx->block_align = blockAlign;
  if (!extradata.empty()) {
    // libavcodec requires zeroed padding behind extradata. The context owns this buffer and frees
    // it in avcodec_free_context, so it has to come from the av_malloc family.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = static_cast<int>(extradata.size());
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return s;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const auto fmt = static_cast<AVSampleFormat>(frame->format);
      const bool planar = av_sample_fmt_is_planar(fmt);
      for (int i = 0; i < frame->nb_samples; ++i) {
        for (int c = 0; c < channels; ++c) {
          // Planar formats keep one plane per channel, packed ones interleave in plane 0. Frame 5
          // of channel 1 in stereo is plane 1, index 5 when planar, and plane 0, index 11 when
          // packed.
          const int plane = planar ? c : 0;
          const int index = planar ? i : i * channels + c;
          const uint8_t* p = frame->extended_data[plane];
          float v = 0;
          switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_U8:
              v = (p[index] - 128) / 128.0f;
              break;
            case AV_SAMPLE_FMT_S16:
              v = reinterpret_cast<const int16_t*>(p)[index] / 32768.0f;
              break;
            case AV_SAMPLE_FMT_S32:
              v = static_cast<float>(reinterpret_cast<const int32_t*>(p)[index] / 2147483648.0);
              break;
            case AV_SAMPLE_FMT_FLT:
              v = reinterpret_cast<const float*>(p)[index];
              break;
            case AV_SAMPLE_FMT_DBL:
              v = static_cast<float>(reinterpret_cast<const double*>(p)[index]);
              break;
            default:
              break;
          }
          s.samples.push_back(v);
        }
      }
      av_frame_unref(frame);
    }
  };
  for (const auto& p : packets) {
    if (av_new_packet(pkt, static_cast<int>(p.size())) < 0) break;
    std::memcpy(pkt->data, p.data(), p.size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    drain();
  }
  // A null packet tells the decoder that the input has ended, so the last drain also collects the
  // frames it was still holding back.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return s;
}

double SnrDb(const Sound& ref, const Sound& got, std::size_t offsetFrames) {
  // -1000 and 1000 stand in for results that have no ratio: nothing to compare or differing
  // channel counts, and a perfect match. Both fall on the proper side of a minimum check.
  if (got.frames() <= offsetFrames || ref.channels != got.channels) return -1000;
  const std::size_t n = std::min(ref.frames(), got.frames() - offsetFrames) * static_cast<std::size_t>(ref.channels);
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = ref.samples[i];
    const double d = got.samples[i + offsetFrames * static_cast<std::size_t>(got.channels)] - r;
    signal += r * r;
    noise += d * d;
  }
  if (noise == 0) return 1000;
  // The ratio is one of energies, hence the factor 10: noise with a hundredth of the signal's
  // energy gives 20 dB.
  return 10 * std::log10(signal / noise);
}

}  // namespace soundtest
