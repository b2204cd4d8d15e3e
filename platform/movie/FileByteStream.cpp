// POSIX file stream. Writes loop until every byte is out, so a short write that is
// followed by ENOSPC or EFBIG surfaces as an error rather than as a silent cut.
#include "FileByteStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::movie {

OSErr SyncDirectoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSErrFromErrno(errno);
  int result = 0;
  while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  int error = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; their names are as durable as they get.
  if (result != 0 && error != EINVAL && error != EROFS) return OSErrFromErrno(error);
  return noErr;
}

OSErr FileByteStream::OpenForReading(const std::string& path, std::unique_ptr<FileByteStream>* out) {
  // Without waiting: a FIFO is refused, never waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? OSErr(fnfErr) : OSErrFromErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return paramErr;  // only regular files hold movies
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out->reset(new FileByteStream(fd));
  return noErr;
}

OSErr FileByteStream::OpenForWriting(const std::string& path, std::unique_ptr<FileByteStream>* out) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? OSErr(fnfErr) : OSErrFromErrno(errno);
  out->reset(new FileByteStream(fd));
  return noErr;
}

OSErr FileByteStream::CreateNew(const std::string& path, std::unique_ptr<FileByteStream>* out) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return OSErrFromErrno(errno);
  out->reset(new FileByteStream(fd));
  return noErr;
}

FileByteStream::~FileByteStream() {
  if (fd_ >= 0) ::close(fd_);
}

OSErr FileByteStream::Read(void* buffer, std::size_t size) {
  if (fd_ < 0) return dataAlreadyClosed;
  auto* p = static_cast<UInt8*>(buffer);
  while (size > 0) {
    ssize_t n = ::read(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSErrFromErrno(errno);
    }
    if (n == 0) return eofErr;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return noErr;
}

OSErr FileByteStream::Write(const void* data, std::size_t size) {
  if (fd_ < 0) return dataAlreadyClosed;
  const auto* p = static_cast<const UInt8*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSErrFromErrno(errno);
    }
    if (n == 0) return ioErr;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return noErr;
}

OSErr FileByteStream::Seek(UInt64 position) {
  if (fd_ < 0) return dataAlreadyClosed;
  if (position > static_cast<UInt64>(INT64_MAX)) return paramErr;
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return OSErrFromErrno(errno);
  return noErr;
}

OSErr FileByteStream::Tell(UInt64* position) {
  if (fd_ < 0) return dataAlreadyClosed;
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return OSErrFromErrno(errno);
  *position = static_cast<UInt64>(at);
  return noErr;
}

OSErr FileByteStream::GetSize(UInt64* size) {
  if (fd_ < 0) return dataAlreadyClosed;
  struct stat st;
  if (fstat(fd_, &st) != 0) return OSErrFromErrno(errno);
  *size = static_cast<UInt64>(st.st_size);
  return noErr;
}

OSErr FileByteStream::Truncate(UInt64 size) {
  if (fd_ < 0) return dataAlreadyClosed;
  if (size > static_cast<UInt64>(INT64_MAX)) return paramErr;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return OSErrFromErrno(errno);
  return noErr;
}

OSErr FileByteStream::CopyFrom(int fd, UInt64 offset, std::size_t size) {
  if (fd_ < 0) return dataAlreadyClosed;
  auto from = static_cast<off_t>(offset);
  bool copiedAny = false;
  while (size > 0) {
    ssize_t n = ::copy_file_range(fd, &from, fd_, nullptr, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!copiedAny && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        return featureUnsupported;
      }
      return OSErrFromErrno(errno);
    }
    if (n == 0) return eofErr;
    copiedAny = true;
    size -= static_cast<std::size_t>(n);
  }
  return noErr;
}

void FileByteStream::LockForWriting() {
  if (fd_ < 0) return;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  (void)::fcntl(fd_, F_OFD_SETLK, &lock);
}

void FileByteStream::StartWriteBack() {
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

OSErr FileByteStream::Sync() {
  if (fd_ < 0) return dataAlreadyClosed;
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return OSErrFromErrno(errno);
  }
  return noErr;
}

OSErr FileByteStream::Close() {
  if (fd_ < 0) return dataAlreadyClosed;
  int result = ::close(fd_);
  fd_ = -1;
  return result == 0 || errno == EINTR ? OSErr(noErr) : OSErrFromErrno(errno);
}

}  // namespace quorvel::movie
