// A byte stream on a POSIX file descriptor.
#pragma once

#include <memory>
#include <string>

#include "ByteStream.h"
#include "System.h"

namespace quorvel::movie {

// The media layer's code for a failed system call (System.h).
using core::OpenErrFromErrno;
using core::OSErrFromErrno;

// Syncs the directory that holds path, so that a name made or replaced there is durable.
OSErr SyncDirectoryOf(const std::string& path);

class FileByteStream final : public ByteStream {
 public:
  // Opens an existing file for reading.
  static OSErr OpenForReading(const std::string& path, std::unique_ptr<FileByteStream>* out);
  // Opens an existing file (or device) for reading and writing, keeping its contents.
  static OSErr OpenForWriting(const std::string& path, std::unique_ptr<FileByteStream>* out);
  // Creates a new file for writing; fails with dupFNErr when something is already at path.
  static OSErr CreateNew(const std::string& path, std::unique_ptr<FileByteStream>* out);

  // Takes an open descriptor.
  static std::unique_ptr<FileByteStream> Adopt(int fd) {
    return std::unique_ptr<FileByteStream>(new FileByteStream(fd));
  }

  ~FileByteStream() override;
  FileByteStream(const FileByteStream&) = delete;
  FileByteStream& operator=(const FileByteStream&) = delete;

  OSErr Read(void* buffer, std::size_t size) override;
  OSErr Write(const void* data, std::size_t size) override;
  OSErr Seek(UInt64 position) override;
  OSErr Tell(UInt64* position) override;
  OSErr GetSize(UInt64* size) override;
  OSErr Truncate(UInt64 size) override;
  OSErr Sync() override;
  // Starts writing back what is written so far, without waiting, so that the final Sync
  // finds little left to do.
  void StartWriteBack();
  // Appends size bytes of the file open on fd, from offset, at the current position, copied
  // by the kernel (no pass through user memory). featureUnsupported where the kernel cannot
  // copy between these files: the caller copies through a buffer then.
  OSErr CopyFrom(int fd, UInt64 offset, std::size_t size);
  // Marks the file as being written (an open-file-description write lock over the whole
  // file, held until the stream closes): readers of this layer refuse it meanwhile. Where
  // the file system has no locks the file stays unmarked.
  void LockForWriting();
  OSErr Close() override;

 private:
  explicit FileByteStream(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorvel::movie
