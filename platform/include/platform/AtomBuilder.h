// Builds atoms (boxes) and MPEG-4 descriptors in memory: Begin writes a size placeholder and
// End fills it in once the payload is known, so nothing written has to be patched later. The
// movie writer, the sound descriptions, the codec settings of the sound converter and of
// H.264, the dialog helper and the tests' own files all build their atoms with it. Header
// only (see platform/BigEndian.h).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/BigEndian.h"

namespace quorvel::core {

class AtomBuilder {
 public:
  // Starts an atom: its 32-bit size (filled in by End) and its type.
  void Begin(OSType type) {
    open_.push_back({bytes_.size(), Kind::Atom});
    U32(0);
    U32(type);
  }
  // Starts an atom with a version and 24 bits of flags after its type.
  void BeginFull(OSType type, UInt8 version, UInt32 flags) {
    Begin(type);
    U32((UInt32{version} << 24) | (flags & 0xFFFFFF));
  }
  // Starts an MPEG-4 descriptor: its tag and its length in the four-byte form (7 bits a
  // byte, every byte but the last marked 0x80), filled in by End.
  void BeginDescriptor(UInt8 tag) {
    U8(tag);
    open_.push_back({bytes_.size(), Kind::Descriptor});
    U32(0);
  }
  // Ends the atom or descriptor begun last.
  void End() {
    const Open open = open_.back();
    open_.pop_back();
    UInt8* at = bytes_.data() + open.at;
    if (open.kind == Kind::Atom) {
      const std::size_t size = bytes_.size() - open.at;
      if (size > 0xFFFFFFFFu) ok_ = false;
      StoreU32(at, static_cast<UInt32>(size));
      return;
    }
    const std::size_t length = bytes_.size() - open.at - 4;
    if (length > 0x0FFFFFFFu) ok_ = false;
    const auto n = static_cast<UInt32>(length);
    at[0] = static_cast<UInt8>(0x80 | ((n >> 21) & 0x7F));
    at[1] = static_cast<UInt8>(0x80 | ((n >> 14) & 0x7F));
    at[2] = static_cast<UInt8>(0x80 | ((n >> 7) & 0x7F));
    at[3] = static_cast<UInt8>(n & 0x7F);
  }
  // A whole atom of type around payload.
  void Atom(OSType type, const std::vector<UInt8>& payload) {
    Begin(type);
    Append(payload);
    End();
  }

  void U8(UInt8 v) { bytes_.push_back(v); }
  void U16(UInt16 v) { AppendU16(bytes_, v); }
  void U24(UInt32 v) { AppendU24(bytes_, v); }
  void U32(UInt32 v) { AppendU32(bytes_, v); }
  void U64(UInt64 v) { AppendU64(bytes_, v); }
  void Bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const UInt8*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void Append(const std::vector<UInt8>& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void Zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }

  // False when an atom outgrew its 32-bit size or a descriptor its 28-bit length, or one is
  // still open; the bytes are then unusable.
  bool ok() const { return ok_ && open_.empty(); }
  const std::vector<UInt8>& bytes() const { return bytes_; }
  std::vector<UInt8> Take() && { return std::move(bytes_); }

 private:
  enum class Kind { Atom, Descriptor };
  struct Open {
    std::size_t at;
    Kind kind;
  };
  std::vector<UInt8> bytes_;
  std::vector<Open> open_;
  bool ok_ = true;
};

}  // namespace quorvel::core
