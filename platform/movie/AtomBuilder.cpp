/*
 * Appends atom fields to one growing byte vector; open_ is a stack of start offsets, so nested
 * atoms close innermost first and every Begin needs its End.
 */
#include "AtomBuilder.h"

#include "ByteStream.h"

namespace quorvel::movie {

void AtomBuilder::Begin(OSType type) {
  open_.push_back(bytes_.size());
  U32(0);
  U32(type);
}

void AtomBuilder::BeginFull(OSType type, UInt8 version, UInt32 flags) {
  Begin(type);
  U32((UInt32(version) << 24) | (flags & 0xFFFFFF));
}

// The size counts the header and nested atoms: Begin, one U32, End stores 12. With no atom open,
// back() is undefined.
void AtomBuilder::End() {
  std::size_t start = open_.back();
  open_.pop_back();
  std::size_t size = bytes_.size() - start;
  if (size > 0xFFFFFFFFu) ok_ = false;
  StoreU32(bytes_.data() + start, static_cast<UInt32>(size));
}

void AtomBuilder::U16(UInt16 v) {
  UInt8 b[2];
  StoreU16(b, v);
  bytes_.insert(bytes_.end(), b, b + 2);
}

void AtomBuilder::U32(UInt32 v) {
  UInt8 b[4];
  StoreU32(b, v);
  bytes_.insert(bytes_.end(), b, b + 4);
}

void AtomBuilder::U64(UInt64 v) {
  UInt8 b[8];
  StoreU64(b, v);
  bytes_.insert(bytes_.end(), b, b + 8);
}

void AtomBuilder::Bytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const UInt8*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
}

}  // namespace quorvel::movie
