/*
 * Holds small writes in memory and passes them to the stream when the next one would not fit, or
 * on Flush. Write and Flush both test status_ first, so once Fail has recorded an error nothing
 * more reaches the stream.
 */
#include "BufferedWriter.h"

#include <cstring>

namespace quorvel::movie {

OSErr BufferedWriter::Fail(OSErr err) {
  if (status_ == noErr) status_ = err;
  buffer_.clear();
  return status_;
}

OSErr BufferedWriter::Write(const void* data, std::size_t size) {
  if (status_ != noErr) return status_;
  if (size == 0) return noErr;
  const auto* bytes = static_cast<const UInt8*>(data);
  // With a capacity of 100 and 90 bytes held, 10 more still fit; 11 cause a Flush first.
  if (buffer_.size() + size > capacity_) {
    if (OSErr err = Flush(); err != noErr) return err;
    if (size >= capacity_) {
      // A large block goes straight to the stream: copying it would gain nothing.
      if (OSErr err = stream_.Write(bytes, size); err != noErr) return Fail(err);
      position_ += size;
      return noErr;
    }
  }
  if (buffer_.capacity() < capacity_) buffer_.reserve(capacity_);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  position_ += size;
  return noErr;
}

OSErr BufferedWriter::Flush() {
  if (status_ != noErr) return status_;
  if (buffer_.empty()) return noErr;
  OSErr err = stream_.Write(buffer_.data(), buffer_.size());
  if (err != noErr) return Fail(err);
  buffer_.clear();
  return noErr;
}

}  // namespace quorvel::movie
