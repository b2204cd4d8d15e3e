/*
 * Parses a range of a stream into a tree of atoms, leaving leaf payloads unread. ReadAtomTree
 * enters ReadLevel at depth 0, which takes headers one after another from ReadAtomHeader and
 * recurses into container types; ReadPayload later fetches one atom's bytes. Each of them seeks
 * before reading, so none relies on where the stream was left.
 */
#include "AtomFactory.h"

#include <cstdio>

namespace quorvel::movie {
namespace {

OSErr ReadLevel(ByteStream& stream, UInt64 start, UInt64 end, int depth, std::vector<AtomNode>* atoms) {
  UInt64 at = start;
  while (at < end) {
    UInt64 left = end - at;
    // QuickTime lets a list of atoms end with a 32-bit zero (user data does so).
    if (depth > 0 && left == 4) {
      UInt32 terminator = 0;
      if (OSErr err = stream.Seek(at); err != noErr) return err;
      if (OSErr err = stream.ReadU32(&terminator); err != noErr) return err;
      // Any other value goes on to ReadAtomHeader, which refuses it: 4 bytes cannot hold a header.
      if (terminator == 0) return noErr;
    }
    AtomNode atom;
    if (OSErr err = ReadAtomHeader(stream, at, end, depth == 0, &atom); err != noErr) return err;
    if (atom.container) {
      if (depth + 1 >= kMaxAtomDepth) return badPublicMovieAtom;
      OSErr err = ReadLevel(stream, atom.payloadOffset(), atom.offset + atom.size, depth + 1, &atom.children);
      // Added before the error is returned, so the caller keeps the part of the tree read so far.
      atoms->push_back(std::move(atom));
      if (err != noErr) return err;
    } else {
      atoms->push_back(std::move(atom));
    }
    at += atoms->back().size;  // every child ends where its header said
  }
  return noErr;
}

}  // namespace

const AtomNode* AtomNode::Child(OSType childType) const {
  for (const AtomNode& child : children) {
    if (child.type == childType) return &child;
  }
  return nullptr;
}

bool IsContainerAtom(OSType type) {
  switch (type) {
    case FOUR_CHAR_CODE("moov"):
    case FOUR_CHAR_CODE("trak"):
    case FOUR_CHAR_CODE("edts"):
    case FOUR_CHAR_CODE("mdia"):
    case FOUR_CHAR_CODE("minf"):
    case FOUR_CHAR_CODE("dinf"):
    case FOUR_CHAR_CODE("stbl"):
    case FOUR_CHAR_CODE("udta"):
    case FOUR_CHAR_CODE("tref"):
    case FOUR_CHAR_CODE("gmhd"):
    case FOUR_CHAR_CODE("mvex"):
    case FOUR_CHAR_CODE("moof"):
    case FOUR_CHAR_CODE("traf"):
    case FOUR_CHAR_CODE("mfra"):
      return true;
    default:
      return false;
  }
}

OSErr ReadAtomHeader(ByteStream& stream, UInt64 offset, UInt64 end, bool topLevel, AtomNode* atom) {
  // Testing offset first keeps the unsigned subtraction from wrapping.
  if (offset > end || end - offset < 8) return badPublicMovieAtom;
  if (OSErr err = stream.Seek(offset); err != noErr) return err;
  UInt32 size32 = 0;
  if (OSErr err = stream.ReadU32(&size32); err != noErr) return err == eofErr ? OSErr(badPublicMovieAtom) : err;
  if (OSErr err = stream.ReadU32(&atom->type); err != noErr) return err == eofErr ? OSErr(badPublicMovieAtom) : err;
  atom->offset = offset;
  atom->headerSize = 8;
  const UInt64 left = end - offset;
  // A 1 means a 64-bit size follows the type: with 24 there, the header takes 16 bytes and the
  // payload 8.
  if (size32 == 1) {
    if (left < 16) return badPublicMovieAtom;
    if (OSErr err = stream.ReadU64(&atom->size); err != noErr) return err == eofErr ? OSErr(badPublicMovieAtom) : err;
    atom->headerSize = 16;
  } else if (size32 == 0) {
    if (!topLevel) return badPublicMovieAtom;  // "to the end" means nothing inside a parent
    atom->size = left;
  } else {
    atom->size = size32;
  }
  // The lower bound makes ReadLevel advance at every atom; the upper one keeps a child inside its
  // parent.
  if (atom->size < atom->headerSize || atom->size > left) return badPublicMovieAtom;
  atom->container = IsContainerAtom(atom->type);
  return noErr;
}

OSErr ReadAtomTree(ByteStream& stream, UInt64 start, UInt64 end, std::vector<AtomNode>* atoms) {
  return ReadLevel(stream, start, end, 0, atoms);
}

OSErr ReadPayload(ByteStream& stream, const AtomNode& atom, std::vector<UInt8>* payload, UInt64 limit) {
  UInt64 size = atom.payloadSize();
  // Checked before the resize, so a damaged size cannot ask for a huge buffer.
  if (size > limit) return badPublicMovieAtom;
  payload->resize(static_cast<std::size_t>(size));
  if (OSErr err = stream.Seek(atom.payloadOffset()); err != noErr) return err;
  if (size == 0) return noErr;
  OSErr err = stream.Read(payload->data(), payload->size());
  return err == eofErr ? OSErr(badPublicMovieAtom) : err;
}

// 0x6D6F6F76 gives "moov" and 0xA96E616D gives "(c)nam". One byte outside the accepted set
// discards the text so far and turns the whole code into hex, so 1 gives "0x00000001".
std::string FourCCText(OSType type) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = static_cast<unsigned char>(type >> shift);
    if (c == 0xA9) {
      text += "(c)";
    } else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(type));
      return hex;
    }
  }
  return text;
}

}  // namespace quorvel::movie
