// Gathers small writes into large sequential ones. The first failure sticks: every later
// call returns it, so a stream that lost bytes can never look complete.
#pragma once

#include <cstddef>
#include <vector>

#include "ByteStream.h"

namespace quorvel::movie {

class BufferedWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t(1) << 20;

  // position: where the stream stands now; the writer never seeks.
  BufferedWriter(ByteStream& stream, UInt64 position, std::size_t capacity = kDefaultCapacity)
      : stream_(stream), position_(position), capacity_(capacity) {}

  OSErr Write(const void* data, std::size_t size);
  OSErr Flush();
  // Counts size bytes that were written to the stream directly, after a Flush.
  void Advance(UInt64 size) { position_ += size; }
  // Position of the next byte written, counting the bytes still in the buffer.
  UInt64 position() const { return position_; }
  OSErr status() const { return status_; }

 private:
  OSErr Fail(OSErr err);

  ByteStream& stream_;
  UInt64 position_;
  std::size_t capacity_;
  std::vector<UInt8> buffer_;
  OSErr status_ = noErr;
};

}  // namespace quorvel::movie
