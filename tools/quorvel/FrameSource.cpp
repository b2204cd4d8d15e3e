#include "FrameSource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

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

FrameSource::FrameSource(int fd, std::size_t frameBytes, std::size_t rowBytes, bool topDown)
    : fd_(fd), frameBytes_(frameBytes), rowBytes_(rowBytes), topDown_(topDown && rowBytes > 0) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    fileBytes_ = info.st_size;
    seekable_ = true;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  buffer_.resize(frameBytes);
}

FrameSource::~FrameSource() {
  if (spool_ >= 0) close(spool_);
}

bool FrameSource::KeepForLaterPasses() {
  if (seekable_) return true;
  // An unnamed file: nothing is left behind, whatever ends the process.
  const char* root = std::getenv("TMPDIR");
  std::string folder = root != nullptr && root[0] != '\0' ? root : "/tmp";
  spool_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spool_ < 0) {
    std::string name = folder + "/quorvel-frames-XXXXXX";
    spool_ = mkstemp(name.data());
    if (spool_ >= 0) unlink(name.c_str());
  }
  return spool_ >= 0;
}

bool FrameSource::Rewind(int pass) {
  pass_ = pass;
  if (pass == 1) return true;  // a frame given back (Unread) stays the first
  repeat_ = false;
  return lseek(spool_ >= 0 ? spool_ : fd_, 0, SEEK_SET) == 0;
}

FrameSource::Result FrameSource::ReadFrame(int fd, bool waitForStop, bool turnRows) {
  std::size_t got = 0;
  while (got < frameBytes_) {
    if (waitForStop && StopFd() >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {StopFd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
      } else if ((fds[1].revents & POLLIN) != 0) {
        return Result::kStopped;
      }
    }
    ssize_t n = 0;
    if (turnRows) {
      // Input row r (from the top) goes to buffer row rows - 1 - r: the rest of the frame as
      // one vector of rows, at most IOV_MAX at a time.
      const std::size_t rows = frameBytes_ / rowBytes_;
      iovec parts[IOV_MAX];
      int count = 0;
      for (std::size_t at = got; at < frameBytes_ && count < IOV_MAX; ++count) {
        const std::size_t row = at / rowBytes_;
        const std::size_t into = at % rowBytes_;
        parts[count].iov_base = buffer_.data() + (rows - 1 - row) * rowBytes_ + into;
        parts[count].iov_len = rowBytes_ - into;
        at += rowBytes_ - into;
      }
      n = readv(fd, parts, count);
    } else {
      n = read(fd, buffer_.data() + got, frameBytes_ - got);
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Progress::Line("quorvel record: reading the frames failed: " + std::string(std::strerror(errno)));
      return Result::kFailed;
    }
    if (n == 0) {
      struct stat now {};
      if (fd == fd_ && seekable_ && !shrinkSaid_ && fstat(fd, &now) == 0 && now.st_size < fileBytes_) {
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
  const bool fromSpool = pass_ > 1 && spool_ >= 0;
  const Result result =
      repeat_ ? Result::kFrame : ReadFrame(fromSpool ? spool_ : fd_, !fromSpool && !seekable_, !fromSpool && topDown_);
  repeat_ = false;
  if (result != Result::kFrame) return result;
  if (pass_ == 1 && spool_ >= 0) {
    std::size_t done = 0;
    while (done < frameBytes_) {
      const ssize_t n = write(spool_, buffer_.data() + done, frameBytes_ - done);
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

void FrameSource::Unread() { repeat_ = true; }

}  // namespace quorvel::cli
