// Where the frames of `quorvel record` come from. A regular file is mapped and read in
// place, a frame at a time (no copy through the kernel, and pages behind the current frame
// are given back so memory stays flat); a pipe is read into a buffer, waiting on the stop
// signal too, and when the frames are needed again for a later pass they are kept in a
// private temporary file as they go by.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

namespace quorvel::cli {

class FrameSource {
 public:
  enum class Result { kFrame, kEnd, kPartial, kFailed, kStopped };

  FrameSource(int fd, std::size_t frameBytes);
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // The input's length in bytes when it is a regular file, else -1.
  long long fileBytes() const { return fileBytes_; }

  // Prepares for passes after the first: false when the frames cannot be kept.
  bool KeepForLaterPasses();
  // Starts a pass from the first frame.
  bool Rewind(int pass);
  // The next frame into *frame; kPartial: the input ended inside a frame; kFailed: the
  // message is written; kStopped: a stop signal came while waiting for input.
  Result Next(const std::uint8_t** frame);
  // Gives the frame just read once more at the next Next() (of the same pass).
  void Unread();

 private:
  Result ReadFrame(int fd, bool waitForStop);
  void ReleaseBehind(std::size_t end);

  int fd_;
  std::size_t frameBytes_;
  long long fileBytes_ = -1;
  std::vector<std::uint8_t> buffer_;
  const std::uint8_t* map_ = nullptr;
  std::size_t mapBytes_ = 0;
  std::size_t offset_ = 0;
  std::size_t released_ = 0;
  int spool_ = -1;
  bool seekable_ = false;
  int pass_ = 1;
  bool repeat_ = false;
};

}  // namespace quorvel::cli
