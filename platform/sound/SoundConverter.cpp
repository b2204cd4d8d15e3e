// The Sound Converter on libavcodec and libswresample. Source bytes arrive through the
// client's fill callback and go through a decoder (a PCM "decoder" for linear PCM), the
// resampler (rate, channels, sample format), a FIFO that cuts the encoder's frame size and
// the encoder. Compressed packets of variable size leave one per SoundConverterFillBuffer
// call; packets of fixed size and PCM fill the client's buffer.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "ImportInternal.h"
#include "LibraryPointers.h"
#include "SoundConverterCookies.h"
#include "platform/Sound.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

using quorvel::sound::ReadWaveAtoms;
using quorvel::sound::WaveAtoms;

using quorvel::core::CodecContextPtr;
using quorvel::core::FifoPtr;
using quorvel::core::FramePtr;
using quorvel::core::PacketPtr;
using quorvel::core::ParserPtr;
using quorvel::core::SwrPtr;

// Open and SetInfo reject channel counts outside 1 to 8, so frame and packet sizes computed from
// them stay small and are not zero for PCM, the laws or IMA4, which makes them usable as divisors.
constexpr int kMaxChannels = 8;
// A 16.16 rate cannot express more than 65535 Hz, so a higher rate can arrive only through
// siInputSampleRateHz, which takes whole hertz.
constexpr UInt32 kMaxRate = 384000;
// Also the FIFO cut for encoders that state no frame size of their own.
constexpr int kPcmFramesPerPacket = 4096;  // PCM is fed to the codecs in runs of this size
// Without this bound a callback that keeps returning true with empty buffers would hold
// SoundConverterFillBuffer in its loop for ever. TakeInput sets the count back to zero as soon as
// bytes arrive.
constexpr int kMaxEmptyReads = 1024;       // fill callbacks in a row that bring no byte

// The laws share the byte arithmetic of PCM but are a kind of their own, because
// siCompressionFactor reports them as fixedCompression and not as notCompressed.
enum class Kind { kPcm, kLaw, kIma4, kAac, kAlac, kMp3 };

// ResolveFormat fills this as a whole. For IMA4, AAC, ALAC and MP3 bytesPerSample is 0, so sizes
// per frame derived from it mean something for PCM and the laws alone.
struct Format {
  Kind kind = Kind::kPcm;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int bytesPerSample = 0;  // of one channel, for PCM and the laws
};

// The starting assumption at open time; byte order found in 'wave' atoms replaces it later through
// SoundConverterSetInfo.
bool LittleEndianByDefault(OSType format) { return format == k16BitLittleEndianFormat; }

// How a format code and sample size map onto a codec; false for formats we do not know.
bool ResolveFormat(OSType format, int sampleSize, bool littleEndian, Format* out) {
  // Returns true so that a case can fill the result and report success in one statement.
  auto pcm = [out](AVCodecID codec, int bytes) {
    *out = {Kind::kPcm, codec, bytes};
    return true;
  };
  // The signed8 flag matters for 8-bit samples alone, since wider ones are signed either way. So
  // k16BitBigEndianFormat with a sample size of 8 gives PCM_S8, while kSoundNotCompressed with the
  // same size gives PCM_U8.
  auto bySize = [&](bool le, bool signed8) {
    switch (sampleSize) {
      case 8:
        return signed8 ? pcm(AV_CODEC_ID_PCM_S8, 1) : pcm(AV_CODEC_ID_PCM_U8, 1);
      case 16:
        return pcm(le ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_PCM_S16BE, 2);
      case 24:
        return pcm(le ? AV_CODEC_ID_PCM_S24LE : AV_CODEC_ID_PCM_S24BE, 3);
      case 32:
        return pcm(le ? AV_CODEC_ID_PCM_S32LE : AV_CODEC_ID_PCM_S32BE, 4);
      default:
        return false;
    }
  };
  // The first two groups take their width from sampleSize and fail for anything but 8, 16, 24 or
  // 32. The other codes imply their width and ignore sampleSize. On failure *out keeps its old
  // value.
  switch (format) {
    case 0:
    case kSoundNotCompressed:
    case k8BitOffsetBinaryFormat:
      return bySize(littleEndian, false);
    case k16BitBigEndianFormat:
    case k16BitLittleEndianFormat:
      return bySize(littleEndian, true);
    case k24BitFormat:
      return pcm(littleEndian ? AV_CODEC_ID_PCM_S24LE : AV_CODEC_ID_PCM_S24BE, 3);
    case k32BitFormat:
      return pcm(littleEndian ? AV_CODEC_ID_PCM_S32LE : AV_CODEC_ID_PCM_S32BE, 4);
    case kFloat32Format:
      return pcm(littleEndian ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_PCM_F32BE, 4);
    case kFloat64Format:
      return pcm(littleEndian ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_PCM_F64BE, 8);
    case kULawCompression:
      *out = {Kind::kLaw, AV_CODEC_ID_PCM_MULAW, 1};
      return true;
    case kALawCompression:
      *out = {Kind::kLaw, AV_CODEC_ID_PCM_ALAW, 1};
      return true;
    case kIMACompression:
      *out = {Kind::kIma4, AV_CODEC_ID_ADPCM_IMA_QT, 0};
      return true;
    case kMPEG4AudioFormat:
      *out = {Kind::kAac, AV_CODEC_ID_AAC, 0};
      return true;
    case kAppleLosslessFormat:
      *out = {Kind::kAlac, AV_CODEC_ID_ALAC, 0};
      return true;
    case kMP3Format:
    case kMicrosoftMP3Format:
      *out = {Kind::kMp3, AV_CODEC_ID_MP3, 0};
      return true;
    default:
      return false;
  }
}

// Rounds 16.16 to the nearest hertz: 0x56EE8BA3 (about 22254.55) plus 0x8000 is 0x56EF0BA3, which
// gives 22255. Values from 0xFFFF8000 up wrap to 0, and the callers refuse a rate of 0.
UInt32 RateOf(UnsignedFixed rate) { return (rate + 0x8000u) >> 16; }

// A byte queue read from the front.
class ByteQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }
  const UInt8* data() const { return bytes_.data() + head_; }
  // May move the storage, so a pointer from data() must not be kept across this call or across
  // Drop.
  void Append(const UInt8* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  // Advances a read position instead of moving bytes each time; n must not exceed size(). The
  // consumed front is erased once it is over 1 MiB and more than half of the storage, so each
  // erase moves fewer bytes than it frees and the cost stays proportional to the data.
  void Drop(std::size_t n) {
    head_ += n;
    if (head_ == bytes_.size()) {
      bytes_.clear();
      head_ = 0;
    } else if (head_ > (1u << 20) && head_ * 2 > bytes_.size()) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void Clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::vector<UInt8> bytes_;
  std::size_t head_ = 0;
};

}  // namespace

// Holds two groups of state with different lifetimes. The formats and 'wave' settings last as long
// as the converter and change only between conversions; the codecs, queues and counters belong to
// one conversion, are built by Begin and are dropped by End.
struct SoundConverterRecord {
  // Formats as opened and as set.
  Format in;
  Format out;
  OSType inFormat = 0;
  OSType outFormat = 0;
  int inChannels = 0;
  int inSampleSize = 0;
  UInt32 inRate = 0;
  int outChannels = 0;
  int outSampleSize = 0;
  UInt32 outRate = 0;
  // OpenDecoder takes the AAC configuration or the ALAC cookie from here; the byte order, if
  // given, is already applied to in when the atoms are set.
  WaveAtoms decompression;  // source 'wave'
  WaveAtoms compression;    // output 'wave'
  // Tells OpenEncoder whether an average bit rate may have been given; without one it computes a
  // default.
  bool haveCompression = false;

  // The conversion.
  bool converting = false;
  // The callback is not called again once this is set; the next step that needs output runs Finish
  // instead.
  bool sourceExhausted = false;
  // Set at the end of Finish, when the encoder is drained. From then on only bytes already queued
  // are left to hand out.
  bool finished = false;
  CodecContextPtr decoder;
  ParserPtr parser;
  CodecContextPtr encoder;
  SwrPtr resampler;
  FifoPtr fifo;
  FramePtr frame;
  FramePtr encodeFrame;
  // Shared by both ends: it carries source bytes into the decoder and encoded bytes out of the
  // encoder, so it must be empty before decoding leads on to encoding.
  PacketPtr packet;
  ByteQueue pendingInput;                  // source bytes not yet cut into packets (PCM, laws, IMA4)
  std::deque<std::vector<UInt8>> packets;  // variable-size output packets
  ByteQueue outputBytes;                   // fixed-size output
  std::vector<UInt8> parseBuffer;          // padded copy of the source bytes for the MP3 parser
  int resampledFormat = -1;                // what the resampler was set up for
  int resampledRate = 0;
  int resampledChannels = 0;
  // Samples per channel taken from the FIFO for one encoder frame; OpenEncoder makes sure it is
  // above zero.
  int encoderFrameSize = 0;
  // Counts samples, because the encoder's time base is one over its sample rate.
  SInt64 nextPts = 0;
  UInt64 outputFramesMade = 0;  // resampled frames handed to the encoder
  UInt64 packetsMade = 0;
  // Set by OpenEncoder, while trailingFrames waits for Finish. End leaves both alone, so
  // siConverterPrimeInfo can still be read after the conversion is closed.
  UInt32 leadingFrames = 0;
  UInt32 trailingFrames = 0;
  int emptyReads = 0;

  // Zero for IMA4, AAC, ALAC and MP3, so divide by it only after checking for PCM or a law.
  int InputBytesPerFrame() const { return in.bytesPerSample * inChannels; }
  bool VariableOutput() const { return out.kind == Kind::kAac || out.kind == Kind::kAlac; }
  // Must agree with the frame size the encoder really uses, because Finish multiplies it by the
  // packet count to find the trailing frames.
  int OutputFramesPerPacket() const {
    switch (out.kind) {
      case Kind::kAac:
        return 1024;
      case Kind::kAlac:
        return 4096;
      case Kind::kIma4:
        return 64;
      default:
        return 1;
    }
  }
  // Bytes of one unit of fixed-size output: a frame of PCM, a packet of IMA4.
  int OutputUnitBytes() const {
    // An IMA4 packet is 34 bytes a channel: a 2-byte header and 64 samples of 4 bits each. A
    // stereo unit is therefore 68 bytes.
    if (out.kind == Kind::kIma4) return 34 * outChannels;
    return out.bytesPerSample * outChannels;
  }
  UInt32 ActualOutputRate() const;
  UInt32 MaxPacketBytes() const;
  // Used for ALAC output, which is made at one of two depths: a sample size of 16 or less gives
  // 16, and 24 or 32 gives 24.
  int OutputBitDepth() const { return outSampleSize > 16 ? 24 : 16; }

  OSErr Begin();
  OSErr OpenDecoder();
  OSErr OpenEncoder();
  OSErr TakeInput(const SoundComponentData* data);
  OSErr DecodePacket(const UInt8* bytes, int size);
  OSErr ReceiveDecoded();
  OSErr Resample(const AVFrame* decoded);
  OSErr EncodeReady(bool flushing);
  OSErr ReceiveEncoded();
  OSErr Finish();
  void End();
};

namespace {

// AAC is asked for by name because a libavcodec build can contain several AAC encoders, and a
// lookup by codec id returns whichever is registered first. The name selects libavcodec's own.
const AVCodec* FindEncoder(const Format& f) {
  switch (f.kind) {
    case Kind::kAac:
      return avcodec_find_encoder_by_name("aac");
    default:
      return avcodec_find_encoder(f.codec);
  }
}

OSErr ChannelLayout(AVChannelLayout* layout, int channels) {
  av_channel_layout_default(layout, channels);
  return noErr;
}

}  // namespace

// AAC has a fixed table of rates, so the nearest one is used and the resampler bridges the
// difference. On a tie the higher rate wins, because the table descends and the comparison is
// strict: 46050 is 1950 away from both 48000 and 44100 and becomes 48000.
UInt32 SoundConverterRecord::ActualOutputRate() const {
  if (out.kind != Kind::kAac) return outRate;
  static constexpr UInt32 kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                      24000, 22050, 16000, 12000, 11025, 8000};
  UInt32 best = 44100;
  UInt32 bestDistance = UINT32_MAX;
  for (UInt32 r : kRates) {
    const UInt32 d = r > outRate ? r - outRate : outRate - r;
    if (d < bestDistance) {
      best = r;
      bestDistance = d;
    }
  }
  return best;
}

// For fixed-size output this is one unit, not a full buffer. For AAC and ALAC the client's buffer
// should be at least this large, since SoundConverterFillBuffer refuses a packet that does not
// fit.
UInt32 SoundConverterRecord::MaxPacketBytes() const {
  switch (out.kind) {
    case Kind::kAac:
      // The encoder's own bound for one packet: it goes past the 768 bytes a channel that
      // the format's decoder buffer sets, most at low rates (1042 bytes a packet at 8 kHz mono).
      return 8192u * static_cast<UInt32>(outChannels);
    case Kind::kAlac:
      return quorvel::sound::AlacMaxPacketBytes(static_cast<UInt16>(outChannels),
                                                static_cast<UInt16>(OutputBitDepth()));
    default:
      return static_cast<UInt32>(OutputUnitBytes());
  }
}

// Needs in, inRate, inChannels and the source atoms to be final. On failure it may leave a
// half-built decoder behind, which Begin clears through End.
OSErr SoundConverterRecord::OpenDecoder() {
  const AVCodec* codec = avcodec_find_decoder(in.codec);
  if (codec == nullptr) return noCodecErr;
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder) return memFullErr;
  AVCodecContext* d = decoder.get();
  d->sample_rate = static_cast<int>(inRate);
  const std::vector<UInt8>* extra = nullptr;
  if (in.kind == Kind::kAac && !decompression.audioConfig.empty()) extra = &decompression.audioConfig;
  // An AAC stream's own configuration says its channels and their order (7.1 and the like
  // are not the default layout of their count): a layout set here would override it.
  if (in.kind != Kind::kAac || extra == nullptr) ChannelLayout(&d->ch_layout, inChannels);
  // Tells the decoder the size of one packet across all channels, 68 bytes for stereo.
  if (in.kind == Kind::kIma4) d->block_align = 34 * inChannels;
  if (in.kind == Kind::kAlac) {
    // An ALAC stream cannot be decoded without its cookie, which holds the frame length, bit depth
    // and coding parameters, so the client must set siDecompressionParams before beginning.
    if (decompression.alacCookie.empty()) return codecExtensionNotFoundErr;
    extra = &decompression.alacCookie;
  }
  if (extra != nullptr) {
    // The codec context frees extradata itself, so it has to come from libavutil's allocator.
    // libavcodec also requires zeroed padding after the content, because its bit readers may read
    // beyond the end.
    d->extradata = static_cast<uint8_t*>(av_mallocz(extra->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (d->extradata == nullptr) return memFullErr;
    std::memcpy(d->extradata, extra->data(), extra->size());
    d->extradata_size = static_cast<int>(extra->size());
  }
  if (avcodec_open2(d, codec, nullptr) < 0) return codecErr;
  // MP3 bytes may be cut anywhere by the client, so a parser finds the frames. AAC and ALAC
  // packets have to arrive already delimited; see TakeInput.
  if (in.kind == Kind::kMp3) {
    parser.reset(av_parser_init(AV_CODEC_ID_MP3));
    if (!parser) return noCodecErr;
  }
  return noErr;
}

// Fixes the sample format, rate and layout that Resample converts to, and the frame size that
// EncodeReady cuts, so it has to run before the FIFO is allocated.
OSErr SoundConverterRecord::OpenEncoder() {
  const AVCodec* codec = FindEncoder(out);
  if (codec == nullptr) return noCodecErr;
  encoder.reset(avcodec_alloc_context3(codec));
  if (!encoder) return memFullErr;
  AVCodecContext* e = encoder.get();
  e->sample_rate = static_cast<int>(ActualOutputRate());
  ChannelLayout(&e->ch_layout, outChannels);
  e->time_base = AVRational{1, e->sample_rate};
  // The first format in the encoder's list is used whatever the source has; the resampler converts
  // to it.
  const AVSampleFormat* formats = codec->sample_fmts;
  e->sample_fmt = formats != nullptr ? formats[0] : AV_SAMPLE_FMT_S16;
  if (out.kind == Kind::kAac) {
    // Asks the encoder to keep its configuration in the codec context rather than in the packets.
    e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    UInt32 bitRate = haveCompression ? compression.averageBitRate : 0;
    if (bitRate == 0) {
      // As the sound settings' default: 64 kbit/s a channel, 2 bits a sample below 32 kHz.
      const UInt32 rate = ActualOutputRate();
      // Mono at 22050 Hz gets 44100 bit/s, and stereo at 44100 Hz gets 128000 bit/s.
      bitRate = (rate < 32000 ? 2 * rate : 64000) * static_cast<UInt32>(outChannels);
    }
    // At most what the encoder takes: 6144 bits a channel in a frame of 1024 samples.
    e->bit_rate = std::min<UInt64>(bitRate, UInt64{6} * static_cast<UInt64>(outChannels) * ActualOutputRate());
  } else if (out.kind == Kind::kAlac) {
    const bool deep = OutputBitDepth() > 16;
    // Overrides the format chosen above so that the depth follows the requested sample size. The
    // 24-bit samples travel in 32-bit containers, and bits_per_raw_sample tells the encoder how
    // many bits count.
    e->sample_fmt = deep ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S16P;
    if (deep) e->bits_per_raw_sample = 24;
    e->frame_size = 4096;
  }
  if (avcodec_open2(e, codec, nullptr) < 0) return codecErr;
  // PCM encoders report a frame size of 0, meaning that any length will do, so they get runs of
  // 4096.
  encoderFrameSize = e->frame_size > 0 ? e->frame_size : kPcmFramesPerPacket;
  // Samples the encoder puts before the signal, counted at the output rate.
  leadingFrames = e->initial_padding > 0 ? static_cast<UInt32>(e->initial_padding) : 0;
  return noErr;
}

// Starts from nothing even when a conversion is already running: End drops its queues and codecs
// first. The order then matters, as the FIFO needs the sample format and frame size that
// OpenEncoder settles.
OSErr SoundConverterRecord::Begin() {
  End();
  quorvel::sound::QuietLibavLogs();
  OSErr err = OpenDecoder();
  if (err == noErr) err = OpenEncoder();
  if (err == noErr) {
    // Four encoder frames is only a starting size; av_audio_fifo_write enlarges the FIFO when a
    // decoded frame brings more.
    fifo.reset(av_audio_fifo_alloc(encoder->sample_fmt, outChannels, encoderFrameSize * 4));
    frame.reset(av_frame_alloc());
    encodeFrame.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!fifo || !frame || !encodeFrame || !packet) err = memFullErr;
  }
  if (err != noErr) {
    End();
    return err;
  }
  // Set last, when everything is in place. From here SoundConverterSetInfo refuses changes and
  // SoundConverterFillBuffer is allowed.
  converting = true;
  return noErr;
}

// Safe to repeat, and used by Begin both before a start and after a failed one. The formats,
// rates, atoms and prime figures stay, so the same converter can begin again with its settings.
void SoundConverterRecord::End() {
  converting = false;
  sourceExhausted = false;
  finished = false;
  parser.reset();
  decoder.reset();
  encoder.reset();
  resampler.reset();
  fifo.reset();
  frame.reset();
  encodeFrame.reset();
  packet.reset();
  pendingInput.Clear();
  packets.clear();
  outputBytes.Clear();
  nextPts = 0;
  outputFramesMade = 0;
  packetsMade = 0;
  emptyReads = 0;
}

// Converts one decoded frame to the encoder's format and puts it into the FIFO. A null frame
// drains the samples the resampler still holds back for its filter. The resampler is built from
// the first frame, since only the decoder knows the real rate, layout and sample format.
OSErr SoundConverterRecord::Resample(const AVFrame* decoded) {
  // A source whose frames change their format on the way (channels, rate, sample format):
  // what the resampler holds is let out, and it starts again for the new format.
  if (resampler && decoded != nullptr &&
      (decoded->format != resampledFormat || decoded->sample_rate != resampledRate ||
       decoded->ch_layout.nb_channels != resampledChannels)) {
    // This recursion goes one level deep, because a null frame does not enter this branch.
    // Dropping the resampler without it would lose the last samples of the old format.
    if (OSErr err = Resample(nullptr); err != noErr) return err;
    resampler.reset();
  }
  if (!resampler) {
    // Nothing was decoded since the last reset, so there is nothing to drain.
    if (decoded == nullptr) return noErr;
    resampledFormat = decoded->format;
    resampledRate = decoded->sample_rate;
    resampledChannels = decoded->ch_layout.nb_channels;
    SwrContext* s = nullptr;
    AVChannelLayout inLayout{};
    if (decoded->ch_layout.nb_channels > 0) {
      av_channel_layout_copy(&inLayout, &decoded->ch_layout);
    } else {
      av_channel_layout_default(&inLayout, inChannels);
    }
    // Some decoders give a channel count without an order, and swresample needs real positions to
    // mix from. The count is saved before the uninit call, which clears it.
    if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int n = inLayout.nb_channels;
      av_channel_layout_uninit(&inLayout);
      av_channel_layout_default(&inLayout, n);
    }
    const int rc = swr_alloc_set_opts2(&s, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate, &inLayout,
                                       static_cast<AVSampleFormat>(decoded->format), decoded->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (rc < 0 || s == nullptr) return memFullErr;
    resampler.reset(s);
    if (swr_init(s) < 0) return codecErr;
  }
  // An upper bound that includes samples held from earlier calls. At a drain the input count is 0
  // and the bound covers just those.
  const int capacity = swr_get_out_samples(resampler.get(), decoded ? decoded->nb_samples : 0);
  if (capacity <= 0) return noErr;
  uint8_t** planes = nullptr;
  if (av_samples_alloc_array_and_samples(&planes, nullptr, outChannels, capacity, encoder->sample_fmt, 0) < 0) {
    return memFullErr;
  }
  // A null input with a count of 0 is how swresample is told to flush.
  const int made = swr_convert(resampler.get(), planes, capacity,
                               decoded ? const_cast<const uint8_t**>(decoded->extended_data) : nullptr,
                               decoded ? decoded->nb_samples : 0);
  OSErr err = noErr;
  if (made < 0) {
    err = codecErr;
  } else if (made > 0) {
    if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(planes), made) < made) err = memFullErr;
    // Counted at the output rate, after resampling, so that Finish can compare it with the frames
    // in the packets.
    outputFramesMade += static_cast<UInt64>(made);
  }
  // The samples of all planes are one allocation starting at planes[0], and the pointer array is
  // another, so both are freed, in this order.
  av_freep(&planes[0]);
  av_freep(&planes);
  return err;
}

// Takes every frame the decoder has ready and pushes each one through to the encoder before asking
// for the next. Between calls the FIFO therefore holds less than one encoder frame.
OSErr SoundConverterRecord::ReceiveDecoded() {
  for (;;) {
    const int rc = avcodec_receive_frame(decoder.get(), frame.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return noErr;
    if (rc < 0) return noErr;  // a damaged packet: what decoded so far stays
    OSErr err = Resample(frame.get());
    av_frame_unref(frame.get());
    if (err == noErr) err = EncodeReady(false);
    if (err != noErr) return err;
  }
}

// Sends one packet and carries its output as far as the encoded queues. Null bytes send a null
// packet, which puts the decoder into draining so that it releases its delayed frames. The source
// bytes are borrowed for the call; libavcodec copies data that has no reference count if it needs
// to keep it.
OSErr SoundConverterRecord::DecodePacket(const UInt8* bytes, int size) {
  packet->data = const_cast<UInt8*>(bytes);
  packet->size = size;
  const int rc = avcodec_send_packet(decoder.get(), bytes ? packet.get() : nullptr);
  // Must happen before ReceiveDecoded, which can reach ReceiveEncoded and there reuse this packet
  // for encoder output.
  packet->data = nullptr;
  packet->size = 0;
  if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
    // A packet the decoder refuses is skipped; the rest of the source still converts.
    return ReceiveDecoded();
  }
  return ReceiveDecoded();
}

// Empties the encoder after each frame sent, so the next one finds room. EAGAIN means it wants
// more input, and EOF means it is fully drained.
OSErr SoundConverterRecord::ReceiveEncoded() {
  for (;;) {
    const int rc = avcodec_receive_packet(encoder.get(), packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return noErr;
    if (rc < 0) return codecErr;
    ++packetsMade;
    // Variable packets keep their boundaries, since their sizes cannot be recovered later.
    // Fixed-size output is joined into one queue and cut again by OutputUnitBytes.
    if (VariableOutput()) {
      packets.emplace_back(packet->data, packet->data + packet->size);
    } else {
      outputBytes.Append(packet->data, static_cast<std::size_t>(packet->size));
    }
    av_packet_unref(packet.get());
  }
}

// Cuts the FIFO into encoder frames. Without flushing, a remainder shorter than a frame waits for
// more samples; with flushing it goes out as the last frame.
OSErr SoundConverterRecord::EncodeReady(bool flushing) {
  AVCodecContext* e = encoder.get();
  // Whether the encoder accepts a short last frame. If not, it is filled up with silence: 10
  // samples left for a 64-sample frame are sent with 54 silent ones.
  const bool smallLast = (e->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0 || e->frame_size == 0 ||
                         (e->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
  for (;;) {
    int available = av_audio_fifo_size(fifo.get());
    if (available <= 0 || (available < encoderFrameSize && !flushing)) return noErr;
    const int take = std::min(available, encoderFrameSize);
    const int frameSamples = (take < encoderFrameSize && !smallLast) ? encoderFrameSize : take;
    AVFrame* f = encodeFrame.get();
    // The encoder may still hold a reference to the previous buffer, so each pass lets go of it
    // and allocates a new one instead of writing over it.
    av_frame_unref(f);
    f->nb_samples = frameSamples;
    f->format = e->sample_fmt;
    f->sample_rate = e->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &e->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) return memFullErr;
    if (frameSamples > take) {
      av_samples_set_silence(f->extended_data, take, frameSamples - take, outChannels, e->sample_fmt);
    }
    if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(f->extended_data), take) < take) return codecErr;
    f->pts = nextPts;
    // Advances by the samples sent, silence included, so the timestamps stay continuous.
    nextPts += frameSamples;
    if (avcodec_send_frame(e, f) < 0) return codecErr;
    if (OSErr err = ReceiveEncoded(); err != noErr) return err;
  }
}

// Works out how many bytes the client delivered, then cuts them into packets in the way the source
// format needs. Its output ends up in the encoded queues and the client's buffer is not kept, so
// the callback may reuse it.
OSErr SoundConverterRecord::TakeInput(const SoundComponentData* data) {
  const bool extended = (data->flags & kExtendedSoundData) != 0;
  const auto* ext = reinterpret_cast<const ExtendedSoundComponentData*>(data);
  std::size_t bytes = 0;
  // A valid bufferSize wins over sampleCount. AAC, ALAC and MP3 depend on it, because their bytes
  // cannot be computed from a frame count; without it their buffer counts as an empty read.
  if (extended && (ext->extendedFlags & kExtendedSoundBufferSizeValid) && ext->bufferSize > 0) {
    bytes = static_cast<std::size_t>(ext->bufferSize);
  } else if (data->sampleCount > 0) {
    const auto frames = static_cast<std::size_t>(data->sampleCount);
    if (in.kind == Kind::kPcm || in.kind == Kind::kLaw) {
      bytes = frames * static_cast<std::size_t>(InputBytesPerFrame());
    } else if (in.kind == Kind::kIma4) {
      // Rounds up to whole packets: 100 stereo frames make 2 packets of 34 bytes a channel, 136
      // bytes.
      bytes = (frames + 63) / 64 * 34 * static_cast<std::size_t>(inChannels);
    }
  }
  if (bytes == 0 || data->buffer == nullptr) {
    ++emptyReads;
    return noErr;
  }
  emptyReads = 0;
  const UInt8* p = data->buffer;
  switch (in.kind) {
    case Kind::kMp3: {
      // The parser reads a little past the bytes it is given: it works on a padded copy.
      parseBuffer.assign(p, p + bytes);
      parseBuffer.resize(bytes + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      p = parseBuffer.data();
      // The parser keeps an incomplete frame inside itself and reports a size of 0 until the rest
      // arrives, so an MP3 frame may span two callbacks.
      while (bytes > 0) {
        uint8_t* frameData = nullptr;
        int frameSize = 0;
        const int used = av_parser_parse2(parser.get(), decoder.get(), &frameData, &frameSize, p,
                                          static_cast<int>(std::min<std::size_t>(bytes, 1 << 30)), AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0) return codecErr;
        p += used;
        bytes -= static_cast<std::size_t>(used);
        if (frameSize > 0) {
          if (OSErr err = DecodePacket(frameData, frameSize); err != noErr) return err;
        }
      }
      return noErr;
    }
    case Kind::kAac:
    case Kind::kAlac: {
      // Packets one by one: by the size list, by the common size, or the buffer as one.
      if (extended && (ext->extendedFlags & kExtendedSoundFrameSizesValid) && ext->frameSizesArray &&
          ext->frameCount > 0) {
        std::size_t at = 0;
        // Both the count and the buffer length end the loop. A negative size counts as 0, and a
        // size that runs beyond the buffer is cut to what remains.
        for (SInt32 i = 0; i < ext->frameCount && at < bytes; ++i) {
          const auto n =
              std::min<std::size_t>(static_cast<std::size_t>(std::max<SInt32>(ext->frameSizesArray[i], 0)), bytes - at);
          if (OSErr err = DecodePacket(p + at, static_cast<int>(n)); err != noErr) return err;
          at += n;
        }
        return noErr;
      }
      // With a common size of 400, a buffer of 1000 bytes gives packets of 400, 400 and 200.
      std::size_t each = bytes;
      if (extended && (ext->extendedFlags & kExtendedSoundCommonFrameSizeValid) && ext->commonFrameSize > 0) {
        each = static_cast<std::size_t>(ext->commonFrameSize);
      }
      for (std::size_t at = 0; at < bytes; at += each) {
        const std::size_t n = std::min(each, bytes - at);
        if (OSErr err = DecodePacket(p + at, static_cast<int>(n)); err != noErr) return err;
      }
      return noErr;
    }
    default: {
      pendingInput.Append(p, bytes);
      const std::size_t unit = in.kind == Kind::kIma4 ? static_cast<std::size_t>(34 * inChannels)
                                                      : static_cast<std::size_t>(InputBytesPerFrame());
      // Both cases come to 4096 frames: for stereo IMA4 64 units of 68 bytes, 4352 in all, and for
      // 16-bit stereo PCM 4096 units of 4 bytes. Whole units keep a sample or block from being
      // split between two packets.
      const std::size_t run = in.kind == Kind::kIma4 ? unit * 64 : unit * kPcmFramesPerPacket;
      while (pendingInput.size() >= run) {
        // The pointer into the queue stays valid here because decoding does not touch
        // pendingInput; the run is dropped only afterwards.
        if (OSErr err = DecodePacket(pendingInput.data(), static_cast<int>(run)); err != noErr) return err;
        pendingInput.Drop(run);
      }
      return noErr;
    }
  }
}

// Empties the stages from front to back: source bytes, decoder, resampler, FIFO, encoder. Each
// drain can push more samples into the next stage, so flushing a later one early would cut off the
// end of the sound.
OSErr SoundConverterRecord::Finish() {
  // The rest of the source: whole units still pending, the parser's last frame, the decoder.
  if (in.kind != Kind::kMp3 && in.kind != Kind::kAac && in.kind != Kind::kAlac) {
    const std::size_t unit = in.kind == Kind::kIma4 ? static_cast<std::size_t>(34 * inChannels)
                                                    : static_cast<std::size_t>(InputBytesPerFrame());
    // Rounds down to whole units; 10 bytes of 16-bit stereo give 8, and the incomplete frame is
    // discarded.
    const std::size_t whole = pendingInput.size() / unit * unit;
    if (whole > 0) {
      if (OSErr err = DecodePacket(pendingInput.data(), static_cast<int>(whole)); err != noErr) return err;
    }
    pendingInput.Clear();
  } else if (parser) {
    uint8_t* frameData = nullptr;
    int frameSize = 0;
    // An empty input marks the end of the stream and makes the parser give up the frame it was
    // holding.
    av_parser_parse2(parser.get(), decoder.get(), &frameData, &frameSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                     0);
    if (frameSize > 0) {
      if (OSErr err = DecodePacket(frameData, frameSize); err != noErr) return err;
    }
  }
  if (OSErr err = DecodePacket(nullptr, 0); err != noErr) return err;
  if (resampler) {
    if (OSErr err = Resample(nullptr); err != noErr) return err;
  }
  if (OSErr err = EncodeReady(true); err != noErr) return err;
  // A null frame switches the encoder to draining, after which it takes no further input until it
  // is opened again by Begin.
  if (avcodec_send_frame(encoder.get(), nullptr) < 0) return codecErr;
  if (OSErr err = ReceiveEncoded(); err != noErr) return err;
  // With 1024 leading frames, 44100 resampled frames and 45 AAC packets, total is 46080, used is
  // 45124 and 956 frames trail. The comparison below keeps the unsigned subtraction from wrapping.
  const UInt64 total = packetsMade * static_cast<UInt64>(OutputFramesPerPacket());
  const UInt64 used = static_cast<UInt64>(leadingFrames) + outputFramesMade;
  trailingFrames =
      (VariableOutput() || out.kind == Kind::kIma4) && total > used ? static_cast<UInt32>(total - used) : 0;
  finished = true;
  return noErr;
}

// Checks and records the formats without opening any codec; that waits for Begin, so the client
// can still set atoms, rates and channels. On failure after the null check of sc, *sc is null.
OSErr SoundConverterOpen(const SoundComponentData* inputFormat, const SoundComponentData* outputFormat,
                         SoundConverter* sc) {
  if (sc == nullptr) return paramErr;
  *sc = nullptr;
  if (inputFormat == nullptr || outputFormat == nullptr) return paramErr;
  const UInt32 inRate = RateOf(inputFormat->sampleRate);
  const UInt32 outRate = RateOf(outputFormat->sampleRate);
  if (inputFormat->numChannels < 1 || inputFormat->numChannels > kMaxChannels || outputFormat->numChannels < 1 ||
      outputFormat->numChannels > kMaxChannels || inRate == 0 || inRate > kMaxRate || outRate == 0 ||
      outRate > kMaxRate) {
    return paramErr;
  }
  auto* record = new (std::nothrow) SoundConverterRecord;
  if (record == nullptr) return memFullErr;
  record->inFormat = inputFormat->format;
  record->outFormat = outputFormat->format;
  record->inChannels = inputFormat->numChannels;
  record->inSampleSize = inputFormat->sampleSize;
  record->inRate = inRate;
  record->outChannels = outputFormat->numChannels;
  record->outSampleSize = outputFormat->sampleSize;
  record->outRate = outRate;
  // Byte order is still the default here. MP3 is accepted as a source but refused as output.
  if (!ResolveFormat(record->inFormat, record->inSampleSize, LittleEndianByDefault(record->inFormat), &record->in) ||
      !ResolveFormat(record->outFormat, record->outSampleSize, LittleEndianByDefault(record->outFormat),
                     &record->out) ||
      record->out.kind == Kind::kMp3) {
    delete record;
    return noCodecErr;
  }
  *sc = record;
  return noErr;
}

OSErr SoundConverterClose(SoundConverter sc) {
  if (sc == nullptr) return paramErr;
  delete sc;
  return noErr;
}

// The type behind infoPtr depends on the selector, and no size comes with it, so the caller must
// match them exactly.
OSErr SoundConverterSetInfo(SoundConverter sc, OSType selector, void* infoPtr) {
  if (sc == nullptr) return paramErr;
  // Accepted before the other checks, so it works with a null infoPtr and during a conversion, and
  // changes nothing.
  if (selector == siClientAcceptsVBR) return noErr;
  if (infoPtr == nullptr) return paramErr;
  // The open codecs were built from these settings, so a change now would leave them out of step
  // with the record.
  if (sc->converting) return paramErr;
  switch (selector) {
    case siInputSampleRateHz: {
      const UInt32 rate = *static_cast<const UInt32*>(infoPtr);
      if (rate == 0 || rate > kMaxRate) return paramErr;
      sc->inRate = rate;
      return noErr;
    }
    case siCompressionSampleRate: {
      const UInt32 rate = RateOf(*static_cast<const UnsignedFixed*>(infoPtr));
      if (rate == 0 || rate > kMaxRate) return paramErr;
      sc->outRate = rate;
      return noErr;
    }
    case siCompressionChannels: {
      const SInt16 channels = *static_cast<const SInt16*>(infoPtr);
      if (channels < 1 || channels > kMaxChannels) return paramErr;
      sc->outChannels = channels;
      return noErr;
    }
    case siCompressionParams: {
      // The constant is the one limit the reader gets, as the caller passes no length.
      sc->compression = ReadWaveAtoms(static_cast<const UInt8*>(infoPtr), quorvel::sound::kMaxWaveAtomsBytes);
      sc->haveCompression = true;
      if (sc->compression.hasEndian) {
        // The result can be ignored: Open already accepted this format and sample size, and byte
        // order does not affect acceptance. As an example, kFloat32Format moves from big-endian to
        // little-endian.
        ResolveFormat(sc->outFormat, sc->outSampleSize, sc->compression.littleEndian, &sc->out);
      }
      return noErr;
    }
    case siDecompressionParams: {
      sc->decompression = ReadWaveAtoms(static_cast<const UInt8*>(infoPtr), quorvel::sound::kMaxWaveAtomsBytes);
      // The same override for the source, done before OpenDecoder picks its codec from in.
      if (sc->decompression.hasEndian) {
        ResolveFormat(sc->inFormat, sc->inSampleSize, sc->decompression.littleEndian, &sc->in);
      }
      return noErr;
    }
    default:
      return siUnknownInfoType;
  }
}

OSErr SoundConverterGetInfo(SoundConverter sc, OSType selector, void* infoPtr) {
  if (sc == nullptr || infoPtr == nullptr) return paramErr;
  switch (selector) {
    // Reports the rate really produced, which for AAC may differ from the one asked for. The shift
    // fits in 32 bits: outRate comes from 16.16 values and is at most 65535, and the AAC rate
    // nearest to that is 64000.
    case siCompressionOutputSampleRate:
      *static_cast<UnsignedFixed*>(infoPtr) = sc->ActualOutputRate() << 16;
      return noErr;
    case siCompressionFactor: {
      auto* info = static_cast<CompressionInfo*>(infoPtr);
      const auto ch = static_cast<UInt16>(sc->outChannels);
      info->format = sc->outFormat;
      info->futureUse1 = 0;
      switch (sc->out.kind) {
        case Kind::kAac:
        case Kind::kAlac:
          info->compressionID = variableCompression;
          info->samplesPerPacket = static_cast<UInt16>(sc->OutputFramesPerPacket());
          // Zero sizes tell the caller that packets vary; siCompressionMaxPacketSize gives the
          // bound to allocate for.
          info->bytesPerPacket = 0;
          info->bytesPerFrame = 0;
          info->bytesPerSample = 2;
          break;
        case Kind::kIma4:
          info->compressionID = variableCompression;
          info->samplesPerPacket = 64;
          // One channel's share, whereas bytesPerFrame covers all channels: 34 and 68 for stereo.
          info->bytesPerPacket = 34;
          info->bytesPerFrame = static_cast<UInt16>(34 * ch);
          info->bytesPerSample = 2;
          break;
        case Kind::kLaw:
          info->compressionID = fixedCompression;
          info->samplesPerPacket = 1;
          info->bytesPerPacket = 1;
          info->bytesPerFrame = ch;
          info->bytesPerSample = 2;
          break;
        default:
          info->compressionID = notCompressed;
          info->samplesPerPacket = 1;
          info->bytesPerPacket = static_cast<UInt16>(sc->out.bytesPerSample);
          info->bytesPerFrame = static_cast<UInt16>(sc->out.bytesPerSample * ch);
          // Takes only the values 1 and 2, even for 24-bit or wider samples; their real width is
          // in bytesPerPacket.
          info->bytesPerSample = sc->out.bytesPerSample == 1 ? 1 : 2;
          break;
      }
      return noErr;
    }
    case siCompressionMaxPacketSize:
      *static_cast<UInt32*>(infoPtr) = sc->MaxPacketBytes();
      return noErr;
    // The leading frames are known after Begin, the trailing ones once Finish has run, so read
    // this when the output has ended.
    case siConverterPrimeInfo: {
      auto* prime = static_cast<SoundConverterPrimeInfo*>(infoPtr);
      prime->leadingFrames = sc->leadingFrames;
      prime->trailingFrames = sc->trailingFrames;
      return noErr;
    }
    default:
      return siUnknownInfoType;
  }
}

// Uses the settings alone and so works before a conversion begins. Any of the three results may be
// null.
OSErr SoundConverterGetBufferSizes(SoundConverter sc, UInt32 inputBytesTarget, UInt32* inputFrames, UInt32* inputBytes,
                                   UInt32* outputBytes) {
  if (sc == nullptr) return paramErr;
  UInt64 frames = 0;
  UInt64 bytes = 0;
  switch (sc->in.kind) {
    case Kind::kPcm:
    case Kind::kLaw: {
      const auto bpf = static_cast<UInt64>(sc->InputBytesPerFrame());
      // A target of 10001 bytes of 16-bit stereo gives 2500 frames and 10000 bytes.
      frames = inputBytesTarget / bpf;
      bytes = frames * bpf;
      break;
    }
    case Kind::kIma4: {
      const auto packet = static_cast<UInt64>(34 * sc->inChannels);
      // Whole packets only: 100 bytes of mono IMA4 become 68 bytes, which are 128 frames.
      bytes = inputBytesTarget / packet * packet;
      frames = bytes / packet * 64;
      break;
    }
    default:
      // Variable packets: the bytes are taken as they come, and about one second of sound
      // is the most they hold for the rates and bit rates in use.
      bytes = inputBytesTarget;
      frames = sc->inRate;
      break;
  }
  if (inputFrames) *inputFrames = static_cast<UInt32>(frames);
  if (inputBytes) *inputBytes = static_cast<UInt32>(bytes);
  if (outputBytes) {
    // One packet is enough for variable output, since each fill call returns at most one.
    UInt64 out = sc->MaxPacketBytes();
    if (!sc->VariableOutput()) {
      // The 64 extra frames leave room for rounding and for samples held over in the resampler.
      // Going from 44100 to 22050 Hz, 2500 frames need 1250 + 64 = 1314, which as stereo IMA4
      // round up to 21 packets, 1428 bytes. The product is taken in 64 bits because 100000 frames
      // times 44100 already exceeds 32.
      const UInt64 outFrames = frames * sc->ActualOutputRate() / sc->inRate + 64;
      const UInt64 perPacket = static_cast<UInt64>(sc->OutputFramesPerPacket());
      out = (outFrames + perPacket - 1) / perPacket * static_cast<UInt64>(sc->OutputUnitBytes());
    }
    *outputBytes = static_cast<UInt32>(std::min<UInt64>(out, UINT32_MAX));
  }
  return noErr;
}

OSErr SoundConverterBeginConversion(SoundConverter sc) {
  if (sc == nullptr) return paramErr;
  return sc->Begin();
}

// Pulls source data until there is output to return. Each pass first tries the queues, then stops
// if finished, and otherwise does one step of work: a callback and TakeInput, or Finish.
// framesWritten counts units: 1 for an AAC or ALAC packet, packets for IMA4 and sample frames for
// PCM.
OSErr SoundConverterFillBuffer(SoundConverter sc, SoundConverterFillBufferDataUPP fillBufferDataUPP,
                               void* fillBufferDataRefCon, void* outputBuffer, UInt32 outputBufferByteSize,
                               UInt32* bytesWritten, UInt32* framesWritten, UInt32* outputFlags) {
  if (bytesWritten) *bytesWritten = 0;
  if (framesWritten) *framesWritten = 0;
  if (outputFlags) *outputFlags = 0;
  if (sc == nullptr || fillBufferDataUPP == nullptr || outputBuffer == nullptr || bytesWritten == nullptr ||
      framesWritten == nullptr || outputFlags == nullptr) {
    return paramErr;
  }
  if (!sc->converting) return paramErr;
  auto* out = static_cast<UInt8*>(outputBuffer);
  const std::size_t unit = sc->VariableOutput() ? 1 : static_cast<std::size_t>(sc->OutputUnitBytes());
  // Trims the buffer to whole units; 200 bytes hold two stereo IMA4 packets, 136 bytes.
  const std::size_t room = outputBufferByteSize / unit * unit;
  if (room == 0) return notEnoughBufferSpace;
  UInt32 bytes = 0;
  UInt32 frames = 0;
  for (;;) {
    if (sc->VariableOutput()) {
      if (!sc->packets.empty()) {
        const std::vector<UInt8>& p = sc->packets.front();
        // The packet stays at the front of the queue, so the call can be repeated with a larger
        // buffer.
        if (p.size() > room) return notEnoughBufferSpace;
        std::memcpy(out, p.data(), p.size());
        bytes = static_cast<UInt32>(p.size());
        frames = 1;
        sc->packets.pop_front();
        break;
      }
    } else if (sc->outputBytes.size() >= room || (sc->finished && sc->outputBytes.size() > 0)) {
      // Fixed-size output waits until it can fill the whole room; a shorter result is returned
      // only after Finish.
      const std::size_t n = std::min(room, sc->outputBytes.size() / unit * unit);
      std::memcpy(out, sc->outputBytes.data(), n);
      sc->outputBytes.Drop(n);
      bytes = static_cast<UInt32>(n);
      frames = static_cast<UInt32>(n / unit);
      if (n == 0) sc->outputBytes.Clear();  // a partial unit at the end cannot be written
      break;
    }
    if (sc->finished) break;
    OSErr err = noErr;
    if (!sc->sourceExhausted) {
      SoundComponentData* data = nullptr;
      const Boolean more = fillBufferDataUPP(&data, fillBufferDataRefCon);
      // Returning false ends the source, and a buffer handed over in that same call is not read,
      // so the last data must come with true.
      if (!more || data == nullptr || sc->emptyReads >= kMaxEmptyReads) {
        sc->sourceExhausted = true;
      } else {
        err = sc->TakeInput(data);
      }
    } else {
      // Nothing is returned yet; the next pass hands out what the flush produced.
      err = sc->Finish();
    }
    if (err != noErr) return err;
  }
  // Stays true until Finish has run and both queues are empty, so a client should call until it
  // clears. The last of those calls may write no bytes.
  const bool left = !sc->finished || !sc->packets.empty() || sc->outputBytes.size() > 0;
  *bytesWritten = bytes;
  *framesWritten = frames;
  *outputFlags = (left ? UInt32{kSoundConverterHasLeftOverData} : 0u) |
                 (bytes < outputBufferByteSize ? UInt32{kSoundConverterDidntFillBuffer} : 0u);
  return noErr;
}

// Closes the conversion but keeps the converter, which can begin again with the same settings.
OSErr SoundConverterEndConversion(SoundConverter sc, void* /*outputPtr*/, UInt32* outputFrames, UInt32* outputBytes) {
  // Output still held here was never asked for with HasLeftOverData clear; the buffer's size
  // is not known, so nothing more is written.
  if (outputFrames) *outputFrames = 0;
  if (outputBytes) *outputBytes = 0;
  if (sc == nullptr) return paramErr;
  sc->End();
  return noErr;
}
