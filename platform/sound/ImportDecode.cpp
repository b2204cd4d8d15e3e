// Decoding to PCM: libavcodec's output, interleaved at its bit depth, appended to an unlinked
// temporary file through one buffer.
#include "ImportDecode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ImportCopy.h"
#include "ImportDemuxer.h"
#include "ImportDescription.h"
#include "Os.h"

namespace quorvel::sound {

namespace {

// Interleaved PCM appended to the temporary file through one buffer.
class PcmWriter {
 public:
  // A limit of 0 means no limit. The full reserve keeps the inserts in Write from reallocating,
  // since Write flushes before the buffer would grow past it.
  PcmWriter(const os::File& file, UInt64 limit) : file_(file), limit_(limit) { buffer_.reserve(kBuffer); }

  // The layout of the first frame: later frames must keep it.
  bool Configure(const AVFrame* frame, int rawBits) {
    format_ = AVSampleFormat(frame->format);
    channels_ = frame->ch_layout.nb_channels;
    rate_ = frame->sample_rate;
    if (channels_ <= 0 || channels_ > 0xFFFF || rate_ <= 0) return false;
    // The packed form folds each planar format onto its interleaved twin, so one case serves both.
    // Write looks at the planar question separately.
    switch (av_get_packed_sample_fmt(format_)) {
      case AV_SAMPLE_FMT_U8:
        layout_ = {8, false, false, true};
        break;
      case AV_SAMPLE_FMT_S16:
        layout_ = {16, false, false, false};
        break;
      case AV_SAMPLE_FMT_S32:
        // A raw depth of 0 means unknown and keeps all 32 bits. Depths of 1 to 24 are stored in
        // three bytes, so 20-bit sound becomes 24-bit with its low bits as decoded.
        layout_ = {rawBits > 0 && rawBits <= 24 ? 24u : 32u, false, false, false};
        break;
      case AV_SAMPLE_FMT_FLT:
        layout_ = {32, true, false, false};
        break;
      case AV_SAMPLE_FMT_DBL:
        layout_ = {64, true, false, false};
        break;
      default:
        return false;
    }
    inBytes_ = av_get_bytes_per_sample(format_);
    outBytes_ = int(layout_.bits / 8);
    return true;
  }

  // The file gets a single description, so a frame that differs in format, channel count or rate
  // can't be appended to it.
  bool Matches(const AVFrame* frame) const {
    return frame->format == format_ && frame->ch_layout.nb_channels == channels_ && frame->sample_rate == rate_;
  }

  // Configure must have succeeded first. Samples gather in the buffer and reach the file when the
  // next sample frame would not fit, so the caller has to end with Flush.
  OSErr Write(const AVFrame* frame) {
    const bool planar = av_sample_fmt_is_planar(format_) != 0;
    const std::size_t frameBytes = std::size_t(outBytes_) * channels_;
    // A 24-bit sample is the upper three bytes of libavcodec's 32-bit one (little-endian host).
    const int skip = inBytes_ - outBytes_;
    for (int i = 0; i < frame->nb_samples; ++i) {
      // One sample frame is at most 65535 channels of 8 bytes, 524280 bytes, so it fits once the
      // buffer has been emptied.
      if (buffer_.size() + frameBytes > kBuffer) {
        if (OSErr err = Flush(); err != noErr) return err;
      }
      for (int c = 0; c < channels_; ++c) {
        // Planar sound has one plane per channel, reached through extended_data because data holds
        // just the first eight. Interleaved sound has one plane: in 16-bit stereo, frame 3 of
        // channel 1 starts at byte (3 * 2 + 1) * 2 = 14.
        const UInt8* src = planar ? frame->extended_data[c] + std::size_t(i) * inBytes_
                                  : frame->extended_data[0] + (std::size_t(i) * channels_ + c) * inBytes_;
        // The 24-bit sample 0x123456 arrives as bytes 00 56 34 12. Skipping one leaves 56 34 12,
        // still little-endian.
        buffer_.insert(buffer_.end(), src + skip, src + inBytes_);
      }
    }
    frames_ += UInt64(frame->nb_samples);
    // Counts all PCM so far, buffered or written. With 4-byte frames and a limit of 1000, 250
    // frames pass and 251 (1004 bytes) fail.
    if (limit_ != 0 && frames_ * frameBytes > limit_) return invalidMovie;
    return noErr;
  }

  // Writes at the writer's own offset. On failure neither the offset nor the buffer changes.
  OSErr Flush() {
    if (os::Status status = file_.WriteAt(written_, buffer_.data(), buffer_.size()); !status.ok()) {
      return status.ToOSErr();
    }
    written_ += buffer_.size();
    buffer_.clear();
    return noErr;
  }

  const PcmLayout& layout() const { return layout_; }
  UInt64 frames() const { return frames_; }
  int channels() const { return channels_; }
  int rate() const { return rate_; }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  // Held by reference, so the file must outlive the writer and stay in place until the last Flush.
  const os::File& file_;
  UInt64 written_ = 0;  // bytes in the file
  UInt64 limit_;
  std::vector<UInt8> buffer_;
  AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
  int channels_ = 0;
  int rate_ = 0;
  PcmLayout layout_;
  // Size of a sample as decoded and, below, as stored. They differ just for 24-bit sound, 4
  // against 3.
  int inBytes_ = 0;
  int outBytes_ = 0;
  UInt64 frames_ = 0;
};

// Runs libavcodec's send and receive cycle for one stream and hands the frames to the writer. It
// borrows codec and writer; only the frame is its own, reused for each output.
class Decoder {
 public:
  Decoder(AVCodecContext* codec, PcmWriter* writer) : codec_(codec), writer_(writer), frame_(av_frame_alloc()) {}

  // Sends one packet (nullptr: the end) and writes what comes out. A packet the decoder
  // refuses is skipped, as players do.
  OSErr Feed(const AVPacket* pkt) {
    if (!frame_) return memFullErr;
    for (;;) {
      const int r = avcodec_send_packet(codec_, pkt);
      if (r == AVERROR(ENOMEM)) return memFullErr;
      const bool full = r == AVERROR(EAGAIN);  // take the decoder's output first, then send again
      // An error on the end signal doesn't return here, so frames still held by the decoder are
      // drained.
      if (r < 0 && !full && pkt != nullptr) return noErr;
      int frames = 0;
      if (OSErr err = Drain(&frames); err != noErr) return err;
      // The same packet is sent again only if draining produced a frame. Without that test, a
      // decoder that stays full and gives nothing would loop forever.
      if (!full || frames == 0) return noErr;
    }
  }

 private:
  // Receives until the decoder wants input or has ended, counting frames for Feed. A decoding
  // error also ends the drain without failing the import; running out of memory and writer errors
  // are passed on.
  OSErr Drain(int* frames) {
    for (;;) {
      const int r = avcodec_receive_frame(codec_, frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return noErr;
      if (r == AVERROR(ENOMEM)) return memFullErr;
      if (r < 0) return noErr;
      ++*frames;
      OSErr err = noErr;
      // Empty frames count as output but don't set the layout, which comes from the first frame
      // with samples.
      if (frame_->nb_samples > 0) {
        if (!configured_) {
          if (!writer_->Configure(frame_.get(), codec_->bits_per_raw_sample)) err = invalidMovie;
          configured_ = true;
        } else if (!writer_->Matches(frame_.get())) {
          err = invalidMovie;  // the stream changes its rate, channels or sample format
        }
        if (err == noErr) err = writer_->Write(frame_.get());
      }
      av_frame_unref(frame_.get());
      if (err != noErr) return err;
    }
  }

  AVCodecContext* codec_;
  PcmWriter* writer_;
  FramePtr frame_;
  bool configured_ = false;
};

}  // namespace

// Decodes the whole stream first and builds the packet table afterwards from the frame count.
// Every failing return comes before the first assignment to out, so a failed call leaves out as it
// was.
OSErr DecodeToPcm(const os::File& source, UInt64 size, const ImportOptions& options, ImportedSound* out) {
  Demuxer demux(source, size);
  if (OSErr err = demux.Open(); err != noErr) return err;
  if (OSErr err = demux.FindStreamInfo(); err != noErr) return err;
  const int index = demux.AudioStream();
  if (index < 0) return noMovieFound;
  AVStream* st = demux.ctx()->streams[index];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return noCodecErr;
  CodecPtr cc(avcodec_alloc_context3(codec));
  if (!cc) return memFullErr;
  if (avcodec_parameters_to_context(cc.get(), st->codecpar) < 0) return memFullErr;
  cc->pkt_timebase = st->time_base;
  cc->thread_count = 1;
  if (int r = avcodec_open2(cc.get(), codec, nullptr); r < 0) return r == AVERROR(ENOMEM) ? memFullErr : invalidMovie;

  os::File temp;
  if (os::Status status = os::CreateTemporaryFile(&temp); !status.ok()) return status.ToOSErr();
  // The writer and decoder refer to objects declared above them, so this order of declaration also
  // gives a valid order of destruction.
  PcmWriter writer(temp, options.maxDecodedBytes);
  Decoder decoder(cc.get(), &writer);
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return memFullErr;
  for (;;) {
    const int r = av_read_frame(demux.ctx(), pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      // A read error or lack of memory fails the import. Any other demuxer error is treated as the
      // end, and what was decoded up to there is kept.
      if (OSErr err = demux.Status(r, noErr); err != noErr) return err;
      break;
    }
    OSErr err = noErr;
    if (pkt->stream_index == index) err = decoder.Feed(pkt.get());
    av_packet_unref(pkt.get());
    if (err != noErr) return err;
  }
  // Decoders may hold frames back, so the end signal must come before the last Flush, which writes
  // the remainder of the buffer.
  if (OSErr err = decoder.Feed(nullptr); err != noErr) return err;
  if (OSErr err = writer.Flush(); err != noErr) return err;
  // Without frames the writer was never configured, and its channel count and rate would still be
  // 0.
  if (writer.frames() == 0) return invalidMovie;

  const UInt16 channels = UInt16(writer.channels());
  const UInt32 rate = UInt32(writer.rate());
  const UInt32 frameBytes = writer.layout().bits / 8 * channels;
  out->description = MakePcmDescription(writer.layout(), rate, channels, &out->format);
  out->sampleRate = rate;
  out->channels = channels;
  const UInt64 total = writer.frames();
  // Rounds up: two and a half packets' worth of frames gives three entries, the last with the
  // remaining half.
  out->packets.reserve(std::size_t((total + kDecodedFramesPerPacket - 1) / kDecodedFramesPerPacket));
  for (UInt64 at = 0; at < total; at += kDecodedFramesPerPacket) {
    const auto frames = UInt32(std::min<UInt64>(kDecodedFramesPerPacket, total - at));
    out->packets.push_back({at * frameBytes, frames * frameBytes, frames});
  }
  out->constantFramesPerPacket = ConstantFrames(out->packets);
  out->mediaStart = 0;
  out->playableDuration = SInt64(total);
  // Moved only after the last Flush, as the writer still refers to temp.
  out->dataFile = std::move(temp);
  out->dataIsDecoded = true;
  // Names the codec of the source stream, while format and description tell of the stored PCM.
  out->codecName = avcodec_get_name(st->codecpar->codec_id);
  out->otherStreams = demux.OtherStreams(index);
  return noErr;
}

}  // namespace quorvel::sound
