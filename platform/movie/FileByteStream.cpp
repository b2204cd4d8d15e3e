// A file stream that keeps its own position and reads and writes at it. Writes are whole or
// fail, so a short write that is followed by a full disk surfaces as an error rather than as
// a silent cut.
#include "FileByteStream.h"

#include <cstdint>

namespace quorvel::movie {

OSErr SyncDirectoryOf(const std::string& path) { return os::SyncFolderOf(path).ToOSErr(); }

OSErr FileByteStream::OpenForReading(const std::string& path, std::unique_ptr<FileByteStream>* out) {
  // Without waiting: a FIFO is refused, never waited on.
  os::File file;
  os::Kind kind = os::Kind::missing;
  // A missing file is reported as fnfErr, whatever ToOSErr would make of it; on failure *out is
  // left alone.
  if (os::Status status = os::OpenForReading(path, &file, &kind); !status.ok()) {
    return status.missing() ? OSErr(fnfErr) : status.ToOSErr();
  }
  if (kind != os::Kind::regular) return paramErr;  // only regular files hold movies
  out->reset(new FileByteStream(std::move(file)));
  return noErr;
}

// Unlike OpenForReading, this does not look at the file's kind, so a device is accepted.
OSErr FileByteStream::OpenForWriting(const std::string& path, std::unique_ptr<FileByteStream>* out) {
  os::File file;
  if (os::Status status = os::OpenForUpdate(path, &file); !status.ok()) {
    return status.missing() ? OSErr(fnfErr) : status.ToOSErr();
  }
  out->reset(new FileByteStream(std::move(file)));
  return noErr;
}

OSErr FileByteStream::CreateNew(const std::string& path, std::unique_ptr<FileByteStream>* out) {
  os::File file;
  if (os::Status status = os::CreateExclusive(path, &file); !status.ok()) return status.ToOSErr();
  out->reset(new FileByteStream(std::move(file)));
  return noErr;
}

// Calls neither Sync nor Close, so a caller who needs their errors must call them before letting
// the stream go.
FileByteStream::~FileByteStream() = default;

OSErr FileByteStream::Read(void* buffer, std::size_t size) {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  std::size_t got = 0;
  os::Status status = file_.ReadAt(position_, buffer, size, &got);
  // Counts what arrived before the status is looked at: if 4 of 10 bytes come, position_ moves by
  // 4 and the result is eofErr.
  position_ += got;
  if (!status.ok()) return status.ToOSErr();
  return got < size ? OSErr(eofErr) : OSErr(noErr);
}

OSErr FileByteStream::Write(const void* data, std::size_t size) {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  if (os::Status status = file_.WriteAt(position_, data, size); !status.ok()) return status.ToOSErr();
  // Moves only after a whole write; on failure position_ still marks where that write began.
  position_ += size;
  return noErr;
}

OSErr FileByteStream::Seek(UInt64 position) {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  if (position > static_cast<UInt64>(INT64_MAX)) return paramErr;
  // Only records the number, without touching the file, so a position beyond the end is accepted
  // here.
  position_ = position;
  return noErr;
}

OSErr FileByteStream::Tell(UInt64* position) {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  *position = position_;
  return noErr;
}

OSErr FileByteStream::GetSize(UInt64* size) {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  return file_.Size(size).ToOSErr();
}

OSErr FileByteStream::Truncate(UInt64 size) {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  if (size > static_cast<UInt64>(INT64_MAX)) return paramErr;
  // position_ does not follow the cut; a caller who cuts below it must Seek before writing on.
  return file_.Resize(size).ToOSErr();
}

OSErr FileByteStream::CopyFrom(const os::File& source, UInt64 offset, std::size_t size) {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  std::size_t copied = 0;
  os::Status status = os::CopyRange(source, offset, file_, position_, size, &copied);
  // Bytes copied before a failure count too, so position_ stays just after them.
  position_ += copied;
  // Tested ahead of the other errors because CopySamples relies on this code to switch to copying
  // through its buffer.
  if (status.unsupported()) return featureUnsupported;
  if (!status.ok()) return status.ToOSErr();
  return copied < size ? OSErr(eofErr) : OSErr(noErr);
}

void FileByteStream::LockForWriting() {
  if (!file_.IsOpen()) return;
  // Neither the status nor busy is passed on: a caller cannot learn from this whether the lock was
  // obtained.
  bool busy = false;
  (void)file_.TryLock(os::File::Lock::exclusive, &busy);
}

void FileByteStream::StartWriteBack() { file_.StartWriteBack(); }

OSErr FileByteStream::Sync() {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  // No Flush comes first, since this class keeps no written bytes in memory.
  return file_.Sync().ToOSErr();
}

OSErr FileByteStream::Close() {
  if (!file_.IsOpen()) return dataAlreadyClosed;
  // Does not sync; Flatten calls Sync before this and reports the first error of the two.
  return file_.Close().ToOSErr();
}

}  // namespace quorvel::movie
