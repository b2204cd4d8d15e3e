#include "FrameSource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Progress.h"
#include "Signals.h"

namespace quorvel::cli {

FrameSource::FrameSource(int fd, std::size_t frameBytes) : fd_(fd), frameBytes_(frameBytes) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    fileBytes_ = info.st_size;
    seekable_ = true;
    if (info.st_size > 0) {
      void* map = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        map_ = static_cast<const std::uint8_t*>(map);
        mapBytes_ = static_cast<std::size_t>(info.st_size);
        madvise(map, mapBytes_, MADV_SEQUENTIAL);
      }
    }
  }
  if (map_ == nullptr) buffer_.resize(frameBytes);
}

FrameSource::~FrameSource() {
  if (map_ != nullptr) munmap(const_cast<std::uint8_t*>(map_), mapBytes_);
  if (spool_ >= 0) close(spool_);
}

bool FrameSource::KeepForLaterPasses() {
  if (map_ != nullptr || seekable_) return true;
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
  offset_ = 0;
  released_ = 0;
  if (map_ != nullptr || pass == 1) return true;
  return lseek(spool_ >= 0 ? spool_ : fd_, 0, SEEK_SET) == 0;
}

FrameSource::Result FrameSource::ReadFrame(int fd, bool waitForStop) {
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
    const ssize_t n = read(fd, buffer_.data() + got, frameBytes_ - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Progress::Line("quorvel record: reading the frames failed: " + std::string(std::strerror(errno)));
      return Result::kFailed;
    }
    if (n == 0) return got == 0 ? Result::kEnd : Result::kPartial;
    got += static_cast<std::size_t>(n);
  }
  return Result::kFrame;
}

FrameSource::Result FrameSource::Next(const std::uint8_t** frame) {
  if (map_ != nullptr) {
    ReleaseBehind(offset_);
    if (mapBytes_ - offset_ < frameBytes_) return offset_ == mapBytes_ ? Result::kEnd : Result::kPartial;
    *frame = map_ + offset_;
    offset_ += frameBytes_;
    return Result::kFrame;
  }
  const bool fromSpool = pass_ > 1 && spool_ >= 0;
  const Result result = repeat_ ? Result::kFrame : ReadFrame(fromSpool ? spool_ : fd_, !fromSpool && !seekable_);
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

void FrameSource::Unread() {
  if (map_ != nullptr) {
    offset_ -= frameBytes_;
  } else {
    repeat_ = true;
  }
}

void FrameSource::ReleaseBehind(std::size_t end) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t upTo = end / page * page;
  if (upTo > released_) madvise(const_cast<std::uint8_t*>(map_) + released_, upTo - released_, MADV_DONTNEED);
  released_ = std::max(released_, upTo);
}

}  // namespace quorvel::cli
