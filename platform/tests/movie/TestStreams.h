// Stream doubles for the movie tests: one that fails on purpose, one that holds a file of
// several GiB without keeping its sample data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "ByteStream.h"

namespace quorvel::movie::testing {

// Forwards to another stream until the bytes written reach failAt; the write that would pass
// that point fails with error, after writing the bytes that fit when partial is set (a short
// write). failOnClose makes Close fail instead, failOnSync Sync (the device reports a lost
// write only when asked to make the bytes durable).
class FaultyByteStream final : public ByteStream {
 public:
  struct Fault {
    UInt64 failAt = UINT64_MAX;
    OSErr error = dskFulErr;
    bool partial = false;
    bool failOnClose = false;
    bool failOnSync = false;
  };
  FaultyByteStream(ByteStream& inner, Fault fault) : inner_(inner), fault_(fault) {}

  OSErr Read(void* buffer, std::size_t size) override { return inner_.Read(buffer, size); }
  OSErr Write(const void* data, std::size_t size) override {
    if (written_ + size > fault_.failAt) {
      if (fault_.partial && fault_.failAt > written_) {
        inner_.Write(data, static_cast<std::size_t>(fault_.failAt - written_));
      }
      written_ = fault_.failAt;
      return fault_.error;
    }
    written_ += size;
    return inner_.Write(data, size);
  }
  OSErr Seek(UInt64 position) override { return inner_.Seek(position); }
  OSErr Tell(UInt64* position) override { return inner_.Tell(position); }
  OSErr GetSize(UInt64* size) override { return inner_.GetSize(size); }
  OSErr Truncate(UInt64 size) override { return inner_.Truncate(size); }
  OSErr Close() override { return fault_.failOnClose ? fault_.error : inner_.Close(); }
  OSErr Sync() override { return fault_.failOnSync ? fault_.error : inner_.Sync(); }

 private:
  ByteStream& inner_;
  Fault fault_;
  UInt64 written_ = 0;
};

// Keeps the bytes of writes up to kKeptWrite bytes; a larger write (bulk sample data) only
// moves the end of the stream and reads back as zeros.
class SparseByteStream final : public ByteStream {
 public:
  static constexpr std::size_t kKeptWrite = std::size_t(1) << 16;

  OSErr Read(void* buffer, std::size_t size) override {
    if (position_ > size_ || size > size_ - position_) return eofErr;
    auto* out = static_cast<UInt8*>(buffer);
    std::fill(out, out + size, 0);
    for (const auto& [offset, bytes] : extents_) {  // in write order: later writes win
      UInt64 begin = std::max<UInt64>(offset, position_);
      UInt64 end = std::min<UInt64>(offset + bytes.size(), position_ + size);
      for (UInt64 at = begin; at < end; ++at) out[at - position_] = bytes[at - offset];
    }
    position_ += size;
    return noErr;
  }
  OSErr Write(const void* data, std::size_t size) override {
    if (size <= kKeptWrite) {
      const auto* p = static_cast<const UInt8*>(data);
      extents_.emplace_back(position_, std::vector<UInt8>(p, p + size));
    }
    position_ += size;
    size_ = std::max(size_, position_);
    return noErr;
  }
  OSErr Seek(UInt64 position) override {
    position_ = position;
    return noErr;
  }
  OSErr Tell(UInt64* position) override {
    *position = position_;
    return noErr;
  }
  OSErr GetSize(UInt64* size) override {
    *size = size_;
    return noErr;
  }
  OSErr Truncate(UInt64 size) override {
    size_ = size;
    return noErr;
  }

 private:
  std::vector<std::pair<UInt64, std::vector<UInt8>>> extents_;
  UInt64 position_ = 0;
  UInt64 size_ = 0;
};

}  // namespace quorvel::movie::testing
