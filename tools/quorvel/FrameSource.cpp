/*
 * Delivers raw video frames one at a time from a file or a pipe, through a single buffer that each
 * read overwrites. Next fills that buffer through ReadFrame and, in the first pass, copies each
 * frame to the spool if KeepForLaterPasses opened one. Later passes start with Rewind and read the
 * spool, or the file itself when it is seekable.
 */
#include "FrameSource.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Progress.h"
#include "Signals.h"

namespace quorvel::cli {

// Turning rows divides by rowBytes, so a row size of 0 switches it off.
FrameSource::FrameSource(sys::Handle fd, std::size_t frameBytes, std::size_t rowBytes, bool topDown)
    : fd_(fd), frameBytes_(frameBytes), rowBytes_(rowBytes), topDown_(topDown && rowBytes > 0) {
  sys::Info info;
  if (sys::InfoOf(fd, &info) && info.kind == sys::Kind::regular) {
    fileBytes_ = info.size;
    seekable_ = true;
    sys::ReadsInOrder(fd);
  }
  buffer_.resize(frameBytes);
}

FrameSource::~FrameSource() { sys::Close(spool_); }

bool FrameSource::KeepForLaterPasses() {
  if (seekable_) return true;
  // Nothing is left behind, whatever ends the process.
  spool_ = sys::CreateSpool(sys::TemporaryFolder());
  return spool_ != sys::kNoFile;
}

bool FrameSource::Rewind(int pass) {
  pass_ = pass;
  if (pass == 1) return true;  // a frame given back (Unread) stays the first
  repeat_ = false;
  return sys::Rewind(spool_ != sys::kNoFile ? spool_ : fd_);
}

FrameSource::Result FrameSource::ReadFrame(sys::Handle fd, bool waitForStop, bool turnRows) {
  std::size_t got = 0;
  while (got < frameBytes_) {
    if (waitForStop && !sys::WaitForInput(fd)) return Result::kStopped;
    long long n = 0;
    if (turnRows) {
      // Input row r (from the top) goes to buffer row rows - 1 - r: the rest of the frame as
      // one vector of rows, at most kMaxPieces at a time.
      const std::size_t rows = frameBytes_ / rowBytes_;
      sys::Piece parts[sys::kMaxPieces];
      int count = 0;
      // Reading resumes inside a row after a short read. With 3 rows of 4 bytes and got at 6, the
      // first piece is the last 2 bytes of buffer row 1, the next all 4 of buffer row 0.
      for (std::size_t at = got; at < frameBytes_ && count < sys::kMaxPieces; ++count) {
        const std::size_t row = at / rowBytes_;
        const std::size_t into = at % rowBytes_;
        parts[count].data = buffer_.data() + (rows - 1 - row) * rowBytes_ + into;
        parts[count].size = rowBytes_ - into;
        at += rowBytes_ - into;
      }
      n = sys::ReadPieces(fd, parts, count);
    } else {
      n = sys::Read(fd, buffer_.data() + got, frameBytes_ - got);
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Progress::Line("quorvel record: reading the frames failed: " + std::string(std::strerror(errno)));
      return Result::kFailed;
    }
    if (n == 0) {
      sys::Info now;
      // Only the original file is checked, not the spool, and the message is given once however
      // many passes meet the new end.
      if (fd == fd_ && seekable_ && !shrinkSaid_ && sys::InfoOf(fd, &now) && now.size < fileBytes_) {
        shrinkSaid_ = true;
        Progress::Line("quorvel record: the input became shorter while it was read; the movie ends at its new end");
      }
      return got == 0 ? Result::kEnd : Result::kPartial;
    }
    got += static_cast<std::size_t>(n);
  }
  return Result::kFrame;
}

FrameSource::Result FrameSource::Next(const std::uint8_t** frame) {
  // Spooled frames already have their rows turned and never block like a pipe, so they are read
  // without turning or waiting.
  const bool fromSpool = pass_ > 1 && spool_ != sys::kNoFile;
  const Result result =
      repeat_ ? Result::kFrame : ReadFrame(fromSpool ? spool_ : fd_, !fromSpool && !seekable_, !fromSpool && topDown_);
  repeat_ = false;
  if (result != Result::kFrame) return result;
  // A repeated frame comes through here too, so one read before the spool was opened and then
  // given back is still kept.
  if (pass_ == 1 && spool_ != sys::kNoFile) {
    std::size_t done = 0;
    while (done < frameBytes_) {
      const long long n = sys::Write(spool_, buffer_.data() + done, frameBytes_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Progress::Line("quorvel record: cannot keep the frames for the next pass: " +
                       std::string(std::strerror(errno)));
        return Result::kFailed;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  *frame = buffer_.data();
  return Result::kFrame;
}

// The frame is not copied: the next call to Next simply hands out buffer_ again without reading.
void FrameSource::Unread() { repeat_ = true; }

void FrameSource::DropKept() {
  sys::Close(spool_);
  spool_ = sys::kNoFile;
}

}  // namespace quorvel::cli
