// libavformat on our open file: positional reads at our own position, RIFF list sizes held
// to the file's size, no nested files, and only audio decoders while the streams are probed.
#include "ImportDemuxer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "Os.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace quorvel::sound {

namespace {

// libavformat allocates a RIFF 'LIST' chunk's metadata by the sizes the chunk declares, before
// reading it: a file of a hundred bytes can ask for two gigabytes. Such a chunk is shown with
// the size that the file holds, so that every allocation stays within the file's size.
// n bytes at offset, all of them.
bool ReadExactly(const os::File& file, UInt64 offset, void* out, std::size_t n) {
  std::size_t got = 0;
  return file.ReadAt(offset, out, n, &got).ok() && got == n;
}

std::vector<SizePatch> RiffListPatches(const os::File& file, UInt64 size) {
  std::vector<SizePatch> patches;
  UInt8 head[12];
  if (size < 12 || !ReadExactly(file, 0, head, 12)) return patches;
  if ((std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return patches;
  }
  UInt64 at = 12;
  for (int chunks = 0; chunks < 256 && at + 8 <= size; ++chunks) {
    UInt8 chunk[8];
    if (!ReadExactly(file, at, chunk, 8)) break;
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
  std::size_t got = 0;
  if (os::Status status = io->file->ReadAt(io->pos, buf, std::size_t(n), &got); !status.ok()) {
    io->error = status;
    return AVERROR(EIO);
  }
  if (got == 0) return AVERROR_EOF;
  if (!io->patches.empty()) ApplyPatches(*io, io->pos, buf, got);
  io->pos += UInt64(got);
  return int(got);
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

}  // namespace

Demuxer::Demuxer(const os::File& file, UInt64 size) {
  io_.file = &file;
  io_.size = size;
}

Demuxer::~Demuxer() {
  avformat_close_input(&ctx_);
  if (pb_ != nullptr) {
    av_freep(&pb_->buffer);
    avio_context_free(&pb_);
  }
}

OSErr Demuxer::Open() {
  io_.patches = RiffListPatches(*io_.file, io_.size);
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

OSErr Demuxer::FindStreamInfo() {
  const int r = avformat_find_stream_info(ctx_, nullptr);
  if (r < 0 && (!io_.error.ok() || r == AVERROR(ENOMEM))) return Status(r, invalidMovie);
  return noErr;
}

int Demuxer::AudioStream() const {
  for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
    if (ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return int(i);
  }
  return -1;
}

int Demuxer::OtherStreams(int index) const {
  int n = 0;
  for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
    const AVStream* st = ctx_->streams[i];
    if (int(i) == index || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    const AVMediaType type = st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_SUBTITLE) ++n;
  }
  return n;
}

OSErr Demuxer::Status(int averror, OSErr fallback) const {
  if (!io_.error.ok()) return io_.error.ToOSErr();
  if (averror == AVERROR(ENOMEM)) return memFullErr;
  return fallback;
}

}  // namespace quorvel::sound
