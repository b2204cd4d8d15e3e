// Sample descriptions: 'stsd' entries of video and sound, their extension atoms and 'avcC'.
#include <algorithm>
#include <cstring>
#include <string>

#include "MovieReaderParts.h"

namespace quorvel::movie {
namespace {

// Splits a loaded 'stsd' into one SampleDescriptionInfo per entry, in file order.
// ParseSampleDescriptions bounds each entry by its own size and passes it to ParseDescription,
// which keeps the raw bytes and decodes video or sound fields by the track's media type, so that
// type must be set beforehand. The bytes after those fields are walked here as sized atoms, and a
// video entry's 'avcC' is then parsed from the collected payloads.
OSErr ParseExtensions(Cursor& c, std::vector<ExtensionAtom>* extensions, OSErr bad) {
  while (c.left() > 0) {
    if (c.left() < 8) {
      // Only a zero terminator may close the list.
      std::size_t n = c.left();
      const UInt8* rest = c.Take(n);
      return std::any_of(rest, rest + n, [](UInt8 b) { return b != 0; }) ? bad : OSErr(noErr);
    }
    UInt32 size = c.U32();
    OSType type = c.U32();
    // The size counts its own 8-byte header: 20 means 12 payload bytes, 8 an empty payload.
    // Testing for less than 8 first keeps the subtraction from wrapping.
    if (size < 8 || size - 8 > c.left()) return bad;
    const UInt8* payload = c.Take(size - 8);
    extensions->push_back({type, std::vector<UInt8>(payload, payload + (size - 8))});
  }
  return noErr;
}

OSErr ParseAvcConfig(const std::vector<UInt8>& bytes, AvcConfig* avc) {
  Cursor c(bytes);
  if (c.U8() != 1) return badImageDescription;
  avc->profile = c.U8();
  avc->compatibility = c.U8();
  avc->level = c.U8();
  // The low two bits store the length minus one: 0xFF gives 4, while 0xFE gives 3, which is
  // refused.
  UInt8 lengthSize = static_cast<UInt8>((c.U8() & 0x3) + 1);
  if (lengthSize == 3) return badImageDescription;
  avc->nalLengthSize = lengthSize;
  for (int list = 0; list < 2; ++list) {
    UInt8 count = c.U8();
    // The SPS count shares its byte with three upper bits; the PPS count fills its byte.
    if (list == 0) count &= 0x1F;
    auto& units = list == 0 ? avc->sps : avc->pps;
    for (UInt8 i = 0; i < count; ++i) {
      UInt16 length = c.U16();
      const UInt8* unit = c.Take(length);
      if (!unit || length == 0) return badImageDescription;
      units.emplace_back(unit, unit + length);
    }
  }
  return c.ok() ? OSErr(noErr) : OSErr(badImageDescription);
}

OSErr ParseDescription(OSType mediaType, const UInt8* entry, UInt32 size, SampleDescriptionInfo* d) {
  d->entry.assign(entry, entry + size);
  Cursor c(entry, size);
  c.U32();
  d->format = c.U32();
  c.Skip(6);
  d->dataRefIndex = c.U16();
  if (mediaType == FOUR_CHAR_CODE("vide")) {
    // 16 common bytes plus 70 of fixed video fields; this also guarantees the 32 name bytes read
    // below without a null check.
    if (size < 86) return badImageDescription;
    c.Skip(2 + 2 + 4 + 4 + 4);
    d->width = c.U16();
    d->height = c.U16();
    c.Skip(4 + 4 + 4 + 2);
    const UInt8* name = c.Take(32);
    // A length byte precedes the text, so at most 31 characters fit in the field.
    std::size_t nameLength = std::min<std::size_t>(name[0], 31);
    d->compressorName.assign(reinterpret_cast<const char*>(name + 1), nameLength);
    d->depth = c.U16();
    d->colorTableId = static_cast<SInt16>(c.U16());
    if (OSErr err = ParseExtensions(c, &d->extensions, badImageDescription); err != noErr) return err;
    for (const ExtensionAtom& ext : d->extensions) {
      if (ext.type == FOUR_CHAR_CODE("avcC") && !d->hasAvcConfig) {
        if (OSErr err = ParseAvcConfig(ext.payload, &d->avc); err != noErr) return err;
        d->hasAvcConfig = true;
      }
    }
    return noErr;
  }
  if (mediaType == FOUR_CHAR_CODE("soun")) {
    d->soundVersion = c.U16();
    c.Skip(2 + 4);
    d->channels = c.U16();
    d->sampleSize = c.U16();
    c.Skip(2 + 2);
    d->sampleRate = c.U32() / 65536.0;
    if (d->soundVersion == 1) {
      c.Skip(16);
    } else if (d->soundVersion == 2) {
      c.Skip(4);  // size of the fixed part
      UInt64 bits = c.U64();
      // Version 2 stores the rate as the bits of a double, replacing the 16.16 value read above.
      std::memcpy(&d->sampleRate, &bits, sizeof bits);
      d->channels = c.U32();
      c.Skip(20);
    } else if (d->soundVersion != 0) {
      return badPublicMovieAtom;
    }
    if (!c.ok()) return badPublicMovieAtom;
    return ParseExtensions(c, &d->extensions, badPublicMovieAtom);
  }
  return c.ok() ? OSErr(noErr) : OSErr(badPublicMovieAtom);
}

}  // namespace

OSErr ParseSampleDescriptions(const Reader& r, const AtomNode* stsd, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(stsd, &bytes); err != noErr) return err;
  Cursor c(bytes);
  c.Version();
  UInt32 count = c.U32();
  // Bounds the resize below, as no entry may be shorter than 16 bytes.
  if (!c.Fits(count, 16)) return badPublicMovieAtom;
  track->descriptions.resize(count);
  for (UInt32 i = 0; i < count; ++i) {
    const UInt8* header = c.Take(4);
    UInt32 size = header ? LoadU32(header) : 0;
    // The 4 size bytes are already taken, so an entry of 86 needs 82 more.
    if (size < 16 || size - 4 > c.left()) return badPublicMovieAtom;
    c.Skip(size - 4);
    if (OSErr err = ParseDescription(track->mediaType, header, size, &track->descriptions[i]); err != noErr) {
      return err;
    }
  }
  return noErr;
}

}  // namespace quorvel::movie
