// Import of sound files through libavformat. The file's content decides its format. Raw MP3
// and ADTS streams are cut into frames by our own scanners (one pass over the bytes, no
// decoding); other containers give their packets through libavformat, and a packet is kept
// only where its bytes are verifiably at its offset in the file. Formats without a sound
// description of their own are decoded to PCM of their bit depth in an unlinked temporary file.
#include "SoundImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "ImportDescription.h"
#include "ImportInternal.h"
#include "ImportScan.h"
#include "System.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

namespace quorvel::sound {

void QuietLibavLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
  });
}

ImportedSound::~ImportedSound() {
  if (dataFd >= 0) close(dataFd);
}

ImportedSound::ImportedSound(ImportedSound&& other) noexcept { *this = std::move(other); }

ImportedSound& ImportedSound::operator=(ImportedSound&& other) noexcept {
  if (this != &other) {
    if (dataFd >= 0) close(dataFd);
    description = std::move(other.description);
    format = other.format;
    sampleRate = other.sampleRate;
    channels = other.channels;
    packets = std::move(other.packets);
    constantFramesPerPacket = other.constantFramesPerPacket;
    mediaStart = other.mediaStart;
    playableDuration = other.playableDuration;
    dataFd = std::exchange(other.dataFd, -1);
    dataIsDecoded = other.dataIsDecoded;
    codecName = std::move(other.codecName);
    otherStreams = other.otherStreams;
  }
  return *this;
}

namespace {

using core::OpenErrFromErrno;
using core::OSErrFromErrno;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---- libavformat on our descriptor -------------------------------------------------------------

// A little-endian 32-bit field that reads as another value than the file holds.
struct SizePatch {
  UInt64 offset = 0;
  UInt32 value = 0;
};

struct IoState {
  int fd = -1;
  UInt64 size = 0;
  UInt64 pos = 0;
  int error = 0;
  std::vector<SizePatch> patches;
};

// libavformat allocates a RIFF 'LIST' chunk's metadata by the sizes the chunk declares, before
// reading it: a file of a hundred bytes can ask for two gigabytes. Such a chunk is shown with
// the size that the file holds, so that every allocation stays within the file's size.
std::vector<SizePatch> RiffListPatches(int fd, UInt64 size) {
  std::vector<SizePatch> patches;
  UInt8 head[12];
  if (size < 12 || pread(fd, head, 12, 0) != 12) return patches;
  if ((std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return patches;
  }
  UInt64 at = 12;
  for (int chunks = 0; chunks < 256 && at + 8 <= size; ++chunks) {
    UInt8 chunk[8];
    if (pread(fd, chunk, 8, off_t(at)) != 8) break;
    if (std::memcmp(chunk, "data", 4) == 0) break;  // a streamed file's data runs past its declared size
    const UInt64 declared = AV_RL32(chunk + 4);
    const UInt64 held = size - (at + 8);
    if (std::memcmp(chunk, "LIST", 4) == 0 && declared > held) patches.push_back({at + 4, UInt32(held)});
    at += 8 + declared + (declared & 1);
  }
  return patches;
}

void ApplyPatches(const IoState& io, UInt64 from, uint8_t* buf, std::size_t n) {
  for (const SizePatch& p : io.patches) {
    for (int i = 0; i < 4; ++i) {
      const UInt64 at = p.offset + UInt64(i);
      if (at >= from && at < from + n) buf[at - from] = UInt8(p.value >> (8 * i));
    }
  }
}

int ReadIo(void* opaque, uint8_t* buf, int n) {
  auto* io = static_cast<IoState*>(opaque);
  if (io->pos >= io->size) return AVERROR_EOF;
  for (;;) {
    ssize_t got = pread(io->fd, buf, std::size_t(n), off_t(io->pos));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      io->error = errno;
      return AVERROR(EIO);
    }
    if (got == 0) return AVERROR_EOF;
    if (!io->patches.empty()) ApplyPatches(*io, io->pos, buf, std::size_t(got));
    io->pos += UInt64(got);
    return int(got);
  }
}

int64_t SeekIo(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<IoState*>(opaque);
  if (whence & AVSEEK_SIZE) return int64_t(io->size);
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = int64_t(io->pos);
      break;
    case SEEK_END:
      base = int64_t(io->size);
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset > INT64_MAX - base || base + offset < 0) return AVERROR(EINVAL);
  io->pos = UInt64(base + offset);
  return int64_t(io->pos);
}

// The decoders libavformat may open while it looks for stream parameters: the audio ones. A
// picture stream beside the sound needs no decoding here (some image decoders also write on
// stderr, whatever libav's log level).
const char* AudioDecoders() {
  static const std::string list = [] {
    std::string names;
    void* iter = nullptr;
    while (const AVCodec* c = av_codec_iterate(&iter)) {
      if (c->type != AVMEDIA_TYPE_AUDIO || !av_codec_is_decoder(c)) continue;
      if (!names.empty()) names += ',';
      names += c->name;
    }
    return names;
  }();
  return list.c_str();
}

// Demuxers that would open further files (playlists, concatenation lists) get none.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

class Demuxer {
 public:
  Demuxer(int fd, UInt64 size) {
    io_.fd = fd;
    io_.size = size;
  }
  ~Demuxer() {
    avformat_close_input(&ctx_);
    if (pb_ != nullptr) {
      av_freep(&pb_->buffer);
      avio_context_free(&pb_);
    }
  }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Probes the content and reads the container header: noErr, noMovieFound (no format
  // recognised), memFullErr or the read error.
  OSErr Open() {
    io_.patches = RiffListPatches(io_.fd, io_.size);
    constexpr int kIoBuffer = 1 << 18;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (buffer == nullptr) return memFullErr;
    pb_ = avio_alloc_context(buffer, kIoBuffer, 0, &io_, ReadIo, nullptr, SeekIo);
    if (pb_ == nullptr) {
      av_free(buffer);
      return memFullErr;
    }
    ctx_ = avformat_alloc_context();
    if (ctx_ == nullptr) return memFullErr;
    ctx_->pb = pb_;
    ctx_->io_open = RefuseNestedOpen;
    ctx_->codec_whitelist = av_strdup(AudioDecoders());
    if (ctx_->codec_whitelist == nullptr) return memFullErr;
    // No name: only the bytes decide the format.
    const int r = avformat_open_input(&ctx_, "", nullptr, nullptr);
    if (r < 0) return Status(r, noMovieFound);
    return noErr;
  }

  OSErr FindStreamInfo() {
    const int r = avformat_find_stream_info(ctx_, nullptr);
    if (r < 0 && (io_.error != 0 || r == AVERROR(ENOMEM))) return Status(r, invalidMovie);
    return noErr;
  }

  // The first audio stream, or -1.
  int AudioStream() const {
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
      if (ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return int(i);
    }
    return -1;
  }

  // Streams a movie of this file would hold besides the sound at index: pictures, further
  // sound, text. Cover art attached to tags is no stream of its own.
  int OtherStreams(int index) const {
    int n = 0;
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
      const AVStream* st = ctx_->streams[i];
      if (int(i) == index || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
      const AVMediaType type = st->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_SUBTITLE) ++n;
    }
    return n;
  }

  // The status of a failed libav call: the read error when there was one, else fallback.
  OSErr Status(int averror, OSErr fallback) const {
    if (io_.error != 0) return OSErrFromErrno(io_.error);
    if (averror == AVERROR(ENOMEM)) return memFullErr;
    return fallback;
  }

  AVFormatContext* ctx() const { return ctx_; }
  const char* FormatName() const { return ctx_->iformat != nullptr ? ctx_->iformat->name : ""; }

 private:
  IoState io_;
  AVIOContext* pb_ = nullptr;
  AVFormatContext* ctx_ = nullptr;
};

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;

bool ConstantFrames(const std::vector<ImportedPacket>& packets) {
  return !packets.empty() && std::all_of(packets.begin(), packets.end(),
                                         [&](const ImportedPacket& p) { return p.duration == packets[0].duration; });
}

SInt64 TotalFrames(const std::vector<ImportedPacket>& packets) {
  SInt64 total = 0;
  for (const ImportedPacket& p : packets) total += p.duration;
  return total;
}

// ---- raw MP3 and ADTS ---------------------------------------------------------------------------

UInt32 Bitrate(UInt64 bytes, SInt64 frames, UInt32 rate) {
  if (frames <= 0) return 0;
  const UInt64 bits = UInt64((long double)bytes * 8 * rate / frames);
  return UInt32(std::min<UInt64>(bits, 0xFFFFFFFF));
}

void FillFromScan(ScanResult&& scan, OSType format, const char* codec, ImportedSound* out) {
  out->format = format;
  out->sampleRate = scan.sampleRate;
  out->channels = scan.channels;
  out->mediaStart = scan.mediaStart;
  out->playableDuration = scan.playableDuration;
  out->codecName = codec;
  if (format == FOUR_CHAR_CODE(".mp3")) {
    out->description = MakeMp3Description(scan.sampleRate, scan.channels, scan.framesPerPacket);
  } else {
    const SInt64 frames = SInt64(scan.packets.size()) * scan.framesPerPacket;
    out->description =
        MakeAacDescription(scan.sampleRate, scan.channels, scan.framesPerPacket, scan.audioSpecificConfig,
                           scan.maxPacketSize, Bitrate(scan.maxPacketSize, scan.framesPerPacket, scan.sampleRate),
                           Bitrate(scan.totalBytes, frames, scan.sampleRate));
  }
  out->packets = std::move(scan.packets);
  out->constantFramesPerPacket = true;
}

// ---- packets through libavformat ----------------------------------------------------------------

enum class CopyKind { none, pcm, ima4, compressed };

struct CopyPlan {
  CopyKind kind = CopyKind::none;
  UInt32 bytesPerFrame = 0;  // pcm; ima4: bytes of one packet
  UInt32 framesPerPacket = 0;
  std::vector<UInt8> description;
  OSType format = 0;
};

// How the stream's packets are kept as they are, if they can be.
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

constexpr std::size_t kFramingSlack = 32;
constexpr std::size_t kSpotCheck = 32;
constexpr unsigned kSpotEvery = 16;

// n bytes at offset, all of them; false at the end of the file or on a read error (*error).
bool ReadAt(int fd, std::int64_t offset, UInt8* out, std::size_t n, int* error) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out + got, n - got, off_t(offset) + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = errno;
      return false;
    }
    if (r == 0) return false;
    got += std::size_t(r);
  }
  return true;
}

// Reads every packet of the stream and keeps those whose bytes are at their offset in the file.
// *verified is false when some packet is not (the caller decodes instead).
OSErr CopyPackets(Demuxer& demux, int index, int fd, const CopyPlan& plan, ImportedSound* out, bool* verified) {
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
  int readError = 0;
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
        if (!ReadAt(fd, pkt->pos, check.data(), kSpotCheck, &readError) ||
            !ReadAt(fd, pkt->pos + std::int64_t(size - kSpotCheck), check.data() + kSpotCheck, kSpotCheck,
                    &readError)) {
          return readError != 0 ? OSErrFromErrno(readError) : OSErr(noErr);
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
      while (got < check.size()) {
        ssize_t n = pread(fd, check.data() + got, check.size() - got, off_t(pkt->pos) + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return OSErrFromErrno(errno);
        if (n == 0) break;
        got += std::size_t(n);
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
  if (!ReadAt(fd, std::int64_t(nextPos - lastTail.size()), end.data(), end.size(), &readError)) {
    return readError != 0 ? OSErrFromErrno(readError) : OSErr(noErr);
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

// ---- decoding to PCM ----------------------------------------------------------------------------

int OpenTemporary() {
  const std::string dir = core::TemporaryFolder();
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/quorvel-sound-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// Interleaved PCM appended to the temporary file through one buffer.
class PcmWriter {
 public:
  PcmWriter(int fd, UInt64 limit) : fd_(fd), limit_(limit) { buffer_.reserve(kBuffer); }

  // The layout of the first frame: later frames must keep it.
  bool Configure(const AVFrame* frame, int rawBits) {
    format_ = AVSampleFormat(frame->format);
    channels_ = frame->ch_layout.nb_channels;
    rate_ = frame->sample_rate;
    if (channels_ <= 0 || channels_ > 0xFFFF || rate_ <= 0) return false;
    switch (av_get_packed_sample_fmt(format_)) {
      case AV_SAMPLE_FMT_U8:
        layout_ = {8, false, false, true};
        break;
      case AV_SAMPLE_FMT_S16:
        layout_ = {16, false, false, false};
        break;
      case AV_SAMPLE_FMT_S32:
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

  bool Matches(const AVFrame* frame) const {
    return frame->format == format_ && frame->ch_layout.nb_channels == channels_ && frame->sample_rate == rate_;
  }

  OSErr Write(const AVFrame* frame) {
    const bool planar = av_sample_fmt_is_planar(format_) != 0;
    const std::size_t frameBytes = std::size_t(outBytes_) * channels_;
    // A 24-bit sample is the upper three bytes of libavcodec's 32-bit one (little-endian host).
    const int skip = inBytes_ - outBytes_;
    for (int i = 0; i < frame->nb_samples; ++i) {
      if (buffer_.size() + frameBytes > kBuffer) {
        if (OSErr err = Flush(); err != noErr) return err;
      }
      for (int c = 0; c < channels_; ++c) {
        const UInt8* src = planar ? frame->extended_data[c] + std::size_t(i) * inBytes_
                                  : frame->extended_data[0] + (std::size_t(i) * channels_ + c) * inBytes_;
        buffer_.insert(buffer_.end(), src + skip, src + inBytes_);
      }
    }
    frames_ += UInt64(frame->nb_samples);
    if (limit_ != 0 && frames_ * frameBytes > limit_) return invalidMovie;
    return noErr;
  }

  OSErr Flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return OSErrFromErrno(errno);
      done += std::size_t(n);
    }
    buffer_.clear();
    return noErr;
  }

  const PcmLayout& layout() const { return layout_; }
  UInt64 frames() const { return frames_; }
  int channels() const { return channels_; }
  int rate() const { return rate_; }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  int fd_;
  UInt64 limit_;
  std::vector<UInt8> buffer_;
  AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
  int channels_ = 0;
  int rate_ = 0;
  PcmLayout layout_;
  int inBytes_ = 0;
  int outBytes_ = 0;
  UInt64 frames_ = 0;
};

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
      if (r < 0 && !full && pkt != nullptr) return noErr;
      int frames = 0;
      if (OSErr err = Drain(&frames); err != noErr) return err;
      if (!full || frames == 0) return noErr;
    }
  }

 private:
  OSErr Drain(int* frames) {
    for (;;) {
      const int r = avcodec_receive_frame(codec_, frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return noErr;
      if (r == AVERROR(ENOMEM)) return memFullErr;
      if (r < 0) return noErr;
      ++*frames;
      OSErr err = noErr;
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

OSErr DecodeToPcm(int sourceFd, UInt64 size, const ImportOptions& options, ImportedSound* out) {
  Demuxer demux(sourceFd, size);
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

  UniqueFd temp(OpenTemporary());
  if (temp.get() < 0) return OSErrFromErrno(errno);
  PcmWriter writer(temp.get(), options.maxDecodedBytes);
  Decoder decoder(cc.get(), &writer);
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return memFullErr;
  for (;;) {
    const int r = av_read_frame(demux.ctx(), pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      if (OSErr err = demux.Status(r, noErr); err != noErr) return err;
      break;
    }
    OSErr err = noErr;
    if (pkt->stream_index == index) err = decoder.Feed(pkt.get());
    av_packet_unref(pkt.get());
    if (err != noErr) return err;
  }
  if (OSErr err = decoder.Feed(nullptr); err != noErr) return err;
  if (OSErr err = writer.Flush(); err != noErr) return err;
  if (writer.frames() == 0) return invalidMovie;

  const UInt16 channels = UInt16(writer.channels());
  const UInt32 rate = UInt32(writer.rate());
  const UInt32 frameBytes = writer.layout().bits / 8 * channels;
  out->description = MakePcmDescription(writer.layout(), rate, channels, &out->format);
  out->sampleRate = rate;
  out->channels = channels;
  const UInt64 total = writer.frames();
  out->packets.reserve(std::size_t((total + kDecodedFramesPerPacket - 1) / kDecodedFramesPerPacket));
  for (UInt64 at = 0; at < total; at += kDecodedFramesPerPacket) {
    const auto frames = UInt32(std::min<UInt64>(kDecodedFramesPerPacket, total - at));
    out->packets.push_back({at * frameBytes, frames * frameBytes, frames});
  }
  out->constantFramesPerPacket = ConstantFrames(out->packets);
  out->mediaStart = 0;
  out->playableDuration = SInt64(total);
  out->dataFd = temp.release();
  out->dataIsDecoded = true;
  out->codecName = avcodec_get_name(st->codecpar->codec_id);
  out->otherStreams = demux.OtherStreams(index);
  return noErr;
}

// ---- the import ---------------------------------------------------------------------------------

OSErr Import(const char* path, const ImportOptions& options, ImportedSound* out) {
  QuietLibavLogs();
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return OpenErrFromErrno(errno);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return OSErrFromErrno(errno);
  if (S_ISDIR(info.st_mode)) return fnfErr;
  if (!S_ISREG(info.st_mode) || info.st_size == 0) return noMovieFound;
  // Opened without blocking so that a FIFO cannot hold the caller; the data file reads normally.
  if (const int flags = fcntl(fd.get(), F_GETFL); flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const auto size = UInt64(info.st_size);

  ImportedSound result;
  std::string format;
  int index = -1;
  {
    Demuxer demux(fd.get(), size);
    if (OSErr err = demux.Open(); err != noErr) return err;
    format = demux.FormatName();
    // Raw streams: our own frame scanners, which read headers only.
    const bool mp3 = format == "mp3";
    const bool adts = format == "aac";
    if (mp3 || adts) {
      ByteSource src(fd.get(), size);
      ScanResult scan;
      const ScanStatus status = mp3 ? ScanMp3(src, &scan) : ScanAdts(src, &scan);
      if (src.ioError() != 0) return OSErrFromErrno(src.ioError());
      if (status == ScanStatus::ok) {
        FillFromScan(std::move(scan), mp3 ? FOUR_CHAR_CODE(".mp3") : FOUR_CHAR_CODE("mp4a"), mp3 ? "mp3" : "aac",
                     &result);
        result.otherStreams = demux.OtherStreams(demux.AudioStream());
        result.dataFd = fd.release();
        *out = std::move(result);
        return noErr;
      }
      if (status == ScanStatus::noFrames && demux.AudioStream() < 0) return noMovieFound;
    } else {
      if (OSErr err = demux.FindStreamInfo(); err != noErr) return err;
      index = demux.AudioStream();
      if (index < 0) return noMovieFound;
      const CopyPlan plan = PlanCopy(demux.ctx()->streams[index]->codecpar);
      if (plan.kind != CopyKind::none) {
        bool verified = false;
        if (OSErr err = CopyPackets(demux, index, fd.get(), plan, &result, &verified); err != noErr) return err;
        if (verified) {
          result.otherStreams = demux.OtherStreams(index);
          result.dataFd = fd.release();
          *out = std::move(result);
          return noErr;
        }
        result = ImportedSound();
      }
    }
  }
  if (OSErr err = DecodeToPcm(fd.get(), size, options, &result); err != noErr) return err;
  *out = std::move(result);
  return noErr;
}

}  // namespace

OSErr ImportSoundFileWith(const char* path, const ImportOptions& options, ImportedSound* out) {
  if (path == nullptr || out == nullptr) return paramErr;
  try {
    *out = ImportedSound();
    return Import(path, options, out);
  } catch (const std::bad_alloc&) {
    return memFullErr;
  } catch (...) {
    return ioErr;
  }
}

OSErr ImportSoundFile(const char* path, ImportedSound* out) { return ImportSoundFileWith(path, ImportOptions{}, out); }

}  // namespace quorvel::sound
