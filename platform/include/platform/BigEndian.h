// Big-endian numbers in memory, as movie atoms, sound descriptions, codec settings and atom
// containers hold them. Header only, like platform/WideProduct.h: every layer of the media
// layer, the dialog helper, the recorder and the tests read and write them the same way.
#pragma once

#include <vector>

#include "platform/MacTypes.h"

namespace quorvel::core {

inline UInt16 LoadU16(const void* at) {
  const auto* p = static_cast<const UInt8*>(at);
  return static_cast<UInt16>((p[0] << 8) | p[1]);
}
inline UInt32 LoadU24(const void* at) {
  const auto* p = static_cast<const UInt8*>(at);
  return (UInt32{p[0]} << 16) | (UInt32{p[1]} << 8) | UInt32{p[2]};
}
inline UInt32 LoadU32(const void* at) {
  const auto* p = static_cast<const UInt8*>(at);
  return (UInt32{p[0]} << 24) | (UInt32{p[1]} << 16) | (UInt32{p[2]} << 8) | UInt32{p[3]};
}
inline UInt64 LoadU64(const void* at) {
  const auto* p = static_cast<const UInt8*>(at);
  return (UInt64{LoadU32(p)} << 32) | LoadU32(p + 4);
}

inline void StoreU16(void* at, UInt16 v) {
  auto* p = static_cast<UInt8*>(at);
  p[0] = static_cast<UInt8>(v >> 8);
  p[1] = static_cast<UInt8>(v);
}
inline void StoreU24(void* at, UInt32 v) {
  auto* p = static_cast<UInt8*>(at);
  p[0] = static_cast<UInt8>(v >> 16);
  p[1] = static_cast<UInt8>(v >> 8);
  p[2] = static_cast<UInt8>(v);
}
inline void StoreU32(void* at, UInt32 v) {
  auto* p = static_cast<UInt8*>(at);
  p[0] = static_cast<UInt8>(v >> 24);
  p[1] = static_cast<UInt8>(v >> 16);
  p[2] = static_cast<UInt8>(v >> 8);
  p[3] = static_cast<UInt8>(v);
}
inline void StoreU64(void* at, UInt64 v) {
  auto* p = static_cast<UInt8*>(at);
  StoreU32(p, static_cast<UInt32>(v >> 32));
  StoreU32(p + 4, static_cast<UInt32>(v));
}

// The same, added at the end of out.
inline void AppendU16(std::vector<UInt8>& out, UInt16 v) {
  UInt8 b[2];
  StoreU16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void AppendU24(std::vector<UInt8>& out, UInt32 v) {
  UInt8 b[3];
  StoreU24(b, v);
  out.insert(out.end(), b, b + 3);
}
inline void AppendU32(std::vector<UInt8>& out, UInt32 v) {
  UInt8 b[4];
  StoreU32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void AppendU64(std::vector<UInt8>& out, UInt64 v) {
  UInt8 b[8];
  StoreU64(b, v);
  out.insert(out.end(), b, b + 8);
}

}  // namespace quorvel::core
