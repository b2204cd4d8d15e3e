// libavformat reading the source file through our own open file, and the owners of the libav
// objects that the importer's parts share.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "LibraryPointers.h"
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
  bool shrunk = false;  // the file ended before size: it was cut while being read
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

  // The status of a failed libav call: the read error when there was one (endOfDataReached
  // when the file was cut while being read), else fallback.
  OSErr Status(int averror, OSErr fallback) const;

  // The status of av_read_frame's end: noErr at the end of the file, or where a damaged
  // tail stopped the demuxer in the file's last bytes; the read error when a read failed; and
  // invalidMovie when the demuxer gave up with more of the file unread: the sound after that
  // point would be missing.
  OSErr EndStatus(int averror) const;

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
