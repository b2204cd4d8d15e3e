// libavformat reading the source file through our own open file, and the owners of the libav
// objects that the importer's parts share.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Os.h"
#include "platform/MacTypes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quorvel::sound {

// A little-endian 32-bit field that reads as another value than the file holds.
struct SizePatch {
  UInt64 offset = 0;
  UInt32 value = 0;
};

struct IoState {
  const os::File* file = nullptr;
  UInt64 size = 0;
  UInt64 pos = 0;
  os::Status error;
  std::vector<SizePatch> patches;
};

class Demuxer {
 public:
  Demuxer(const os::File& file, UInt64 size);
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Probes the content and reads the container header: noErr, noMovieFound (no format
  // recognised), memFullErr or the read error.
  OSErr Open();

  OSErr FindStreamInfo();

  // The first audio stream, or -1.
  int AudioStream() const;

  // Streams a movie of this file would hold besides the sound at index: pictures, further
  // sound, text. Cover art attached to tags is no stream of its own.
  int OtherStreams(int index) const;

  // The status of a failed libav call: the read error when there was one, else fallback.
  OSErr Status(int averror, OSErr fallback) const;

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

}  // namespace quorvel::sound
