/*
 * Places a counting and fault-injecting layer in front of pread and copy_file_range for one
 * watched file. Each wrapper asks Allowance how many bytes it may read, calls the next definition
 * of the same function with that size, and hands the result to Count. WatchReads arms the single
 * mutex-guarded Watch that they share; StopWatchingReads disarms it but leaves the byte count and
 * the struck flag readable.
 */
#include "support/ReadFaults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace quorvel::test {
namespace {

struct Watch {
  std::mutex mutex;
  bool active = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
  ReadFault fault = ReadFault::count;
  std::uint64_t mark = 0;
  std::uint64_t read = 0;
  bool struck = false;
};

// Built on first use, so a read made during static initialisation already finds a constructed
// mutex.
Watch& TheWatch() {
  static Watch watch;
  return watch;
}

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using CopyFn = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned);

// RTLD_NEXT skips this program's own definition; a default lookup could return the wrapper itself
// and recurse.
template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// For a read of up to n bytes from fd: how many bytes it may read (n when fd is not the
// watched file), or -1 when it must fail with EIO.
ssize_t Allowance(int fd, size_t n) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.active) return ssize_t(n);
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_dev != w.device || info.st_ino != w.inode) return ssize_t(n);
  if (w.fault == ReadFault::count) return ssize_t(n);
  // With mark 100 and 60 bytes read, a request for 64 is trimmed to 40; the read after it finds
  // 100 >= 100 and strikes.
  if (w.read >= w.mark) {
    if (w.fault == ReadFault::ioError) {
      w.struck = true;
      return -1;
    }
    // The cut happens once: 1000 bytes become 500, and later reads pass at full size, so one at
    // offset 600 returns 0.
    if (!w.struck) {
      w.struck = true;
      if (truncate(w.path.c_str(), off_t(info.st_size / 2)) != 0) return -1;
    }
    return ssize_t(n);
  }
  // Up to the mark, so that the fault strikes at the same byte whatever the reads' sizes.
  return ssize_t(std::min<std::uint64_t>(n, w.mark - w.read));
}

void Count(int fd, ssize_t got) {
  if (got <= 0) return;
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.active) return;
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_dev == w.device && info.st_ino == w.inode) w.read += std::uint64_t(got);
}

}  // namespace

void WatchReads(const std::string& path, ReadFault fault, std::uint64_t mark) {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> lock(w.mutex);
  struct stat info {};
  // When stat fails the watch stays inactive and reads pass through uncounted.
  w.active = stat(path.c_str(), &info) == 0;
  w.device = info.st_dev;
  w.inode = info.st_ino;
  w.path = path;
  w.fault = fault;
  w.mark = mark;
  w.read = 0;
  w.struck = false;
}

std::uint64_t BytesRead() {
  std::lock_guard<std::mutex> lock(TheWatch().mutex);
  return TheWatch().read;
}

bool FaultStruck() {
  std::lock_guard<std::mutex> lock(TheWatch().mutex);
  return TheWatch().struck;
}

void StopWatchingReads() {
  std::lock_guard<std::mutex> lock(TheWatch().mutex);
  TheWatch().active = false;
}

}  // namespace quorvel::test

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  static const auto next = quorvel::test::Next<quorvel::test::PreadFn>("pread");
  const ssize_t allowed = quorvel::test::Allowance(fd, n);
  if (allowed < 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = next(fd, buffer, size_t(allowed), offset);
  quorvel::test::Count(fd, got);
  return got;
}

extern "C" ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t n, unsigned flags) {
  static const auto next = quorvel::test::Next<quorvel::test::CopyFn>("copy_file_range");
  // Only the input descriptor is checked; bytes written to the watched file are not counted.
  const ssize_t allowed = quorvel::test::Allowance(in, n);
  if (allowed < 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = next(in, inOffset, out, outOffset, size_t(allowed), flags);
  quorvel::test::Count(in, got);
  return got;
}
