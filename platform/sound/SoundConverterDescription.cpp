// Extension atoms of sound descriptions held in handles: the fixed fields of the version
// (36, 52 or 72 bytes), then atoms in file form up to descSize.
#include <cstring>

#include "SoundConverterCookies.h"
#include "platform/BigEndian.h"
#include "platform/MacMemory.h"
#include "platform/Sound.h"

namespace {

Size FixedBytes(SInt16 version) {
  switch (version) {
    case 1:
      return 52;
    case 2:
      return 72;
    default:
      return 36;
  }
}

// The extent of the extension atoms: [start, end) within the handle.
bool ExtensionArea(SoundDescriptionHandle desc, Size* start, Size* end) {
  if (desc == nullptr || *desc == nullptr) return false;
  const Size size = GetHandleSize(reinterpret_cast<Handle>(desc));
  // Checked before the version and descSize fields are read, so neither read goes past the end of
  // the handle.
  if (size < static_cast<Size>(sizeof(SoundDescription))) return false;
  *start = FixedBytes((*desc)->version);
  // A descSize larger than the handle is cut to the handle's size, so the atom walk stays inside
  // allocated memory.
  Size declared = (*desc)->descSize;
  if (declared > size) declared = size;
  *end = declared;
  // Equality is an empty area, not an error: it lets the first atom be appended to a description
  // that has only its fixed fields.
  return *start <= *end;
}

// Offset and size of the atom of type, or false.
bool FindAtom(const UInt8* base, Size start, Size end, OSType type, Size* at, UInt32* atomSize) {
  for (Size p = start; end - p >= 8;) {
    const UInt32 size = quorvel::core::LoadU32(base + p);
    // The minimum of 8 makes each step advance and keeps size - 8 in the caller from wrapping.
    if (size < 8 || size > static_cast<UInt64>(end - p)) return false;
    if (quorvel::core::LoadU32(base + p + 4) == type) {
      *at = p;
      *atomSize = size;
      return true;
    }
    p += size;
  }
  return false;
}

}  // namespace

OSErr GetSoundDescriptionExtension(SoundDescriptionHandle desc, Handle* extension, OSType idType) {
  if (extension == nullptr) return paramErr;
  Size start = 0, end = 0;
  if (!ExtensionArea(desc, &start, &end)) return paramErr;
  Size at = 0;
  UInt32 size = 0;
  if (!FindAtom(reinterpret_cast<const UInt8*>(*desc), start, end, idType, &at, &size)) {
    return codecExtensionNotFoundErr;
  }
  // NewHandle may move memory, so the atom is kept as an offset and *desc is dereferenced again
  // for the copy.
  Handle out = NewHandle(static_cast<Size>(size - 8));
  if (out == nullptr) return memFullErr;
  std::memcpy(*out, reinterpret_cast<const char*>(*desc) + at + 8, size - 8);
  // The old handle goes only after the copy is done, so the error returns leave it intact.
  // *extension must therefore be null or a valid handle on entry.
  if (*extension != nullptr) DisposeHandle(*extension);
  *extension = out;
  return noErr;
}

// Replaces the first atom of idType, or adds one, always writing at the end of the list. With
// descSize 100, an old 20-byte atom at 52 and a 30-byte payload, the tail from 72 moves to 52, end
// becomes 80 and the new size is 118.
OSErr AddSoundDescriptionExtension(SoundDescriptionHandle desc, Handle extension, OSType idType) {
  if (extension == nullptr) return paramErr;
  Size start = 0, end = 0;
  if (!ExtensionArea(desc, &start, &end)) return paramErr;
  const Size payload = GetHandleSize(extension);
  Size at = 0;
  UInt32 oldSize = 0;
  if (FindAtom(reinterpret_cast<const UInt8*>(*desc), start, end, idType, &at, &oldSize)) {
    std::memmove(reinterpret_cast<char*>(*desc) + at, reinterpret_cast<char*>(*desc) + at + oldSize,
                 static_cast<std::size_t>(GetHandleSize(reinterpret_cast<Handle>(desc)) - at - oldSize));
    end -= oldSize;
  }
  const Size newEnd = end + 8 + payload;
  SetHandleSize(reinterpret_cast<Handle>(desc), newEnd);
  if (MemError() != noErr) return MemError();
  // Computed after SetHandleSize, which may move the block.
  auto* p = reinterpret_cast<UInt8*>(*desc) + end;
  const auto atomSize = static_cast<UInt32>(8 + payload);
  // Size and type are stored big-endian, as FindAtom reads them; 38 becomes 00 00 00 26.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UInt8>(atomSize >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<UInt8>(idType >> (24 - 8 * i));
  std::memcpy(p + 8, *extension, static_cast<std::size_t>(payload));
  (*desc)->descSize = static_cast<SInt32>(newEnd);
  return noErr;
}
