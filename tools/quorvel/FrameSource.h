// Where the frames of `quorvel record` come from: a regular file or a pipe, read a frame at
// a time into one buffer, rows put in the bottom-up order the library takes as they are
// read (no second copy for a top-down input). A file that becomes shorter while it is read
// ends the input at its new end: nothing is mapped, so no read can fault. Waiting for a
// pipe also watches the stop signal, and when the frames are needed again for a later pass
// a pipe's frames are kept in a private temporary file as they go by.
#pragma once

#include <cstdint>
#include <vector>

#include "CliSystem.h"

namespace quorvel::cli {

class FrameSource {
 public:
  enum class Result { kFrame, kEnd, kPartial, kFailed, kStopped };

  // Frames of `frameBytes` bytes in rows of `rowBytes`; `topDown`: the input's first row is
  // the top of the picture, and the rows are turned over as they are read.
  FrameSource(sys::Handle fd, std::size_t frameBytes, std::size_t rowBytes, bool topDown);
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
  // Closes the file the frames were kept in for later passes, once they are done: on Windows
  // it is a named file removed as it closes, which the folder it is in would not go without.
  void DropKept();

 private:
  Result ReadFrame(sys::Handle fd, bool waitForStop, bool turnRows);

  sys::Handle fd_;
  std::size_t frameBytes_;
  long long fileBytes_ = -1;
  std::size_t rowBytes_;
  bool topDown_;
  std::vector<std::uint8_t> buffer_;
  bool shrinkSaid_ = false;
  sys::Handle spool_ = sys::kNoFile;
  bool seekable_ = false;
  int pass_ = 1;
  bool repeat_ = false;
};

}  // namespace quorvel::cli
