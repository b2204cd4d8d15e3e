// A byte stream on an open file of the operating-system seam (Os.h).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "ByteStream.h"
#include "Os.h"

namespace quorvel::movie {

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

  // Takes an open file; the stream starts at its beginning.
  static std::unique_ptr<FileByteStream> Adopt(os::File file) {
    return std::unique_ptr<FileByteStream>(new FileByteStream(std::move(file)));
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
  // Appends size bytes of source, from offset, at the current position, copied by the
  // system (no pass through user memory). featureUnsupported where the system cannot copy
  // between these files: the caller copies through a buffer then.
  OSErr CopyFrom(const os::File& source, UInt64 offset, std::size_t size);
  // Marks the file as being written (an exclusive lock over the whole file, held until the
  // stream closes): readers of this layer refuse it meanwhile. Where the file system has no
  // locks the file stays unmarked.
  void LockForWriting();
  OSErr Close() override;

 private:
  explicit FileByteStream(os::File file) : file_(std::move(file)) {}
  os::File file_;
  UInt64 position_ = 0;
};

}  // namespace quorvel::movie
