// Builds atoms in memory: Begin writes a size placeholder, End fills it in once the
// atom's payload is known, so nothing on the file has to be patched.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/MacTypes.h"

namespace quorvel::movie {

class AtomBuilder {
 public:
  void Begin(OSType type);
  void BeginFull(OSType type, UInt8 version, UInt32 flags);
  void End();

  void U8(UInt8 v) { bytes_.push_back(v); }
  void U16(UInt16 v);
  void U32(UInt32 v);
  void U64(UInt64 v);
  void Bytes(const void* data, std::size_t size);
  void Zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }

  // False when an atom outgrew its 32-bit size field; the bytes are then unusable.
  bool ok() const { return ok_ && open_.empty(); }
  const std::vector<UInt8>& bytes() const { return bytes_; }

 private:
  std::vector<UInt8> bytes_;
  std::vector<std::size_t> open_;
  bool ok_ = true;
};

}  // namespace quorvel::movie
