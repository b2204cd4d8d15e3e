// The byte stream the movie file layer reads and writes: files, memory, and test doubles.
// Every call returns an OSErr; multi-byte values on the stream are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/BigEndian.h"
#include "platform/MacTypes.h"

namespace quorvel::movie {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads exactly size bytes or fails: eofErr when the stream ends first.
  virtual OSErr Read(void* buffer, std::size_t size) = 0;
  // Writes all of data or fails; a failed write leaves the position undefined.
  virtual OSErr Write(const void* data, std::size_t size) = 0;
  virtual OSErr Seek(UInt64 position) = 0;
  virtual OSErr Tell(UInt64* position) = 0;
  virtual OSErr GetSize(UInt64* size) = 0;
  // Cuts (or extends with zeros) the stream to size bytes.
  virtual OSErr Truncate(UInt64 size) = 0;
  // Sends buffered bytes on to the device and reports errors the device kept back.
  virtual OSErr Flush() { return noErr; }
  // Flushes, then makes the stream's bytes durable on the device (fsync for a file).
  virtual OSErr Sync() { return Flush(); }
  // Releases the device and reports what it kept back until then (some file systems tell
  // about a failed write only here). Later calls fail with dataAlreadyClosed.
  virtual OSErr Close() { return noErr; }
  virtual bool IsSeekable() const { return true; }

  OSErr ReadU8(UInt8* value);
  OSErr ReadU16(UInt16* value);
  OSErr ReadU32(UInt32* value);
  OSErr ReadU64(UInt64* value);
  OSErr WriteU8(UInt8 value);
  OSErr WriteU16(UInt16 value);
  OSErr WriteU32(UInt32 value);
  OSErr WriteU64(UInt64 value);
};

// A stream over bytes in memory; it grows as it is written.
class MemoryByteStream final : public ByteStream {
 public:
  MemoryByteStream() = default;
  explicit MemoryByteStream(std::vector<UInt8> bytes) : bytes_(std::move(bytes)) {}
  MemoryByteStream(const UInt8* data, std::size_t size) : bytes_(data, data + size) {}

  OSErr Read(void* buffer, std::size_t size) override;
  OSErr Write(const void* data, std::size_t size) override;
  OSErr Seek(UInt64 position) override;
  OSErr Tell(UInt64* position) override;
  OSErr GetSize(UInt64* size) override;
  OSErr Truncate(UInt64 size) override;

  const std::vector<UInt8>& bytes() const { return bytes_; }

 private:
  std::vector<UInt8> bytes_;
  std::size_t position_ = 0;
};

// Big-endian loads and stores on memory: the core's, which every layer shares.
using core::LoadU16;
using core::LoadU32;
using core::LoadU64;
using core::StoreU16;
using core::StoreU32;
using core::StoreU64;

}  // namespace quorvel::movie
