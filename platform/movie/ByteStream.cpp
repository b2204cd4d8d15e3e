// Typed big-endian helpers shared by every stream, and the memory stream.
#include "ByteStream.h"

#include <cstring>
#include <limits>

namespace quorvel::movie {

OSErr ByteStream::ReadU8(UInt8* value) { return Read(value, 1); }

// The wider reads fetch into a local array first, so a failed read leaves the caller's value as it
// was.
OSErr ByteStream::ReadU16(UInt16* value) {
  UInt8 b[2];
  OSErr err = Read(b, sizeof b);
  if (err == noErr) *value = LoadU16(b);
  return err;
}

OSErr ByteStream::ReadU32(UInt32* value) {
  UInt8 b[4];
  OSErr err = Read(b, sizeof b);
  if (err == noErr) *value = LoadU32(b);
  return err;
}

OSErr ByteStream::ReadU64(UInt64* value) {
  UInt8 b[8];
  OSErr err = Read(b, sizeof b);
  if (err == noErr) *value = LoadU64(b);
  return err;
}

OSErr ByteStream::WriteU8(UInt8 value) { return Write(&value, 1); }

OSErr ByteStream::WriteU16(UInt16 value) {
  UInt8 b[2];
  StoreU16(b, value);
  return Write(b, sizeof b);
}

OSErr ByteStream::WriteU32(UInt32 value) {
  UInt8 b[4];
  StoreU32(b, value);
  return Write(b, sizeof b);
}

OSErr ByteStream::WriteU64(UInt64 value) {
  UInt8 b[8];
  StoreU64(b, value);
  return Write(b, sizeof b);
}

OSErr MemoryByteStream::Read(void* buffer, std::size_t size) {
  // A Seek or Truncate can leave position_ beyond the end. Testing that first keeps the
  // subtraction from wrapping around.
  if (position_ > bytes_.size() || size > bytes_.size() - position_) {
    // A short read copies nothing but still moves to the end: with 10 bytes, position 8 and size
    // 4, position_ becomes 10.
    position_ = bytes_.size();
    return eofErr;
  }
  if (size > 0) std::memcpy(buffer, bytes_.data() + position_, size);
  position_ += size;
  return noErr;
}

OSErr MemoryByteStream::Write(const void* data, std::size_t size) {
  if (size == 0) return noErr;
  // Writing beyond the end fills the gap with zeros: 4 bytes, a Seek to 6 and a write of 2 give 8
  // bytes, with bytes 4 and 5 zero.
  if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
  std::memcpy(bytes_.data() + position_, data, size);
  position_ += size;
  return noErr;
}

OSErr MemoryByteStream::Seek(UInt64 position) {
  if (position > std::numeric_limits<std::size_t>::max()) return paramErr;
  position_ = static_cast<std::size_t>(position);
  return noErr;
}

OSErr MemoryByteStream::Tell(UInt64* position) {
  *position = position_;
  return noErr;
}

OSErr MemoryByteStream::GetSize(UInt64* size) {
  *size = bytes_.size();
  return noErr;
}

OSErr MemoryByteStream::Truncate(UInt64 size) {
  if (size > std::numeric_limits<std::size_t>::max()) return paramErr;
  // position_ stays put, even if it now lies beyond the end; a Read there gives eofErr until a
  // Seek or Write.
  bytes_.resize(static_cast<std::size_t>(size));
  return noErr;
}

}  // namespace quorvel::movie
