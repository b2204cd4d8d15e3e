// The bounded atom factory: reads atom headers and the tree of container atoms from a
// byte stream. Every atom must lie inside what its parent has left; size 1 (64-bit size)
// is accepted anywhere, size 0 (to the end) only at the top level; nesting stops at
// kMaxAtomDepth. Errors are badPublicMovieAtom, or the stream's own.
#pragma once

#include <string>
#include <vector>

#include "ByteStream.h"

namespace quorvel::movie {

constexpr int kMaxAtomDepth = 10;

struct AtomNode {
  OSType type = 0;
  UInt64 offset = 0;      // of the header
  UInt64 size = 0;        // header included
  UInt32 headerSize = 0;  // 8, or 16 with a 64-bit size
  bool container = false;
  std::vector<AtomNode> children;

  UInt64 payloadOffset() const { return offset + headerSize; }
  UInt64 payloadSize() const { return size - headerSize; }
  // The first child of this type, or null.
  const AtomNode* Child(OSType childType) const;
};

// Whether the reader descends into atoms of this type.
bool IsContainerAtom(OSType type);

// Reads the header of the atom at offset; it must end by end. topLevel allows size 0.
OSErr ReadAtomHeader(ByteStream& stream, UInt64 offset, UInt64 end, bool topLevel, AtomNode* atom);

// Reads the atoms from start to end, descending into containers. What was read before an
// error stays in atoms.
OSErr ReadAtomTree(ByteStream& stream, UInt64 start, UInt64 end, std::vector<AtomNode>* atoms);

// The payload of a leaf atom (at most limit bytes; larger is badPublicMovieAtom).
OSErr ReadPayload(ByteStream& stream, const AtomNode& atom, std::vector<UInt8>* payload,
                  UInt64 limit = UInt64(1) << 30);

// The code as text safe in JSON: "moov", "(c)enc" for a user data item, "0x0000002A" when
// some other byte is not printable ASCII.
std::string FourCCText(OSType type);

}  // namespace quorvel::movie
