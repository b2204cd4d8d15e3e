// libavformat reading the source file through our own descriptor, and the owners of the
// descriptors and libav objects that the importer's parts share.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "LibraryPointers.h"
#include "platform/MacTypes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quorvel::sound {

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

class Demuxer {
 public:
  Demuxer(int fd, UInt64 size);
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

using core::CodecContextPtr;
using core::FramePtr;
using core::PacketPtr;

}  // namespace quorvel::sound
