#include "ReplacementFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "FileByteStream.h"

namespace quorvel::movie {
namespace {

// ".qv-" and twelve random letters: 16 bytes, whatever the directory's path.
std::string FreshName() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without random bytes the name still differs per process and attempt.
    static unsigned counter = 0;
    const unsigned long seed = static_cast<unsigned long>(getpid()) * 7919u + ++counter;
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (i % 4 * 8));
  }
  std::string name = ".qv-";
  for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

}  // namespace

OSErr ReplacementFile::Create(const std::string& path, bool replace, std::unique_ptr<ReplacementFile>* out) {
  out->reset();
  const std::size_t slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return bdNamErr;

  std::unique_ptr<ReplacementFile> file(new ReplacementFile);
  file->base_ = base;
  file->directory_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file->directory_ < 0) return OSErrFromErrno(errno);

  mode_t mode = 0666;
  bool keepMode = false;
  struct stat st;
  if (fstatat(file->directory_, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode) || !replace) return dupFNErr;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return permErr;
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      keepMode = true;
    }
  } else if (errno != ENOENT) {
    return OSErrFromErrno(errno);
  }

  // Unnamed where the file system has such files and /proc can name it later.
  if (::access("/proc/self/fd", X_OK) == 0) {
    file->fd_ = ::openat(file->directory_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  }
  if (file->fd_ < 0) {
    for (int attempt = 0; attempt < 100 && file->fd_ < 0; ++attempt) {
      std::string name = FreshName();
      file->fd_ = ::openat(file->directory_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (file->fd_ >= 0) {
        file->name_ = std::move(name);
      } else if (errno != EEXIST) {
        return OSErrFromErrno(errno);
      }
    }
    if (file->fd_ < 0) return dupFNErr;
  }
  if (keepMode) (void)::fchmod(file->fd_, mode);
  *out = std::move(file);
  return noErr;
}

ReplacementFile::~ReplacementFile() {
  if (!done_) Abandon();
  if (fd_ >= 0) ::close(fd_);
  if (directory_ >= 0) ::close(directory_);
}

OSErr ReplacementFile::NameIt() {
  if (!name_.empty()) return noErr;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = FreshName();
    if (::linkat(AT_FDCWD, self.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      return noErr;
    }
    if (errno != EEXIST) return OSErrFromErrno(errno);
  }
  return dupFNErr;
}

OSErr ReplacementFile::Commit() {
  if (done_) return dataAlreadyClosed;
  if (OSErr err = NameIt(); err != noErr) return err;
  if (::renameat(directory_, name_.c_str(), directory_, base_.c_str()) != 0) return OSErrFromErrno(errno);
  done_ = true;
  name_.clear();
  int result = 0;
  while ((result = ::fsync(directory_)) != 0 && errno == EINTR) {
  }
  // Some file systems cannot sync a directory; their names are as durable as they get.
  if (result != 0 && errno != EINVAL && errno != EROFS) return OSErrFromErrno(errno);
  return noErr;
}

void ReplacementFile::Abandon() {
  if (!done_ && !name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
  name_.clear();
  done_ = true;
}

}  // namespace quorvel::movie
