/*
 * Checks a native sample description and rewrites it as a big-endian file entry of the same
 * length. DescriptionBytes returns a view into the handle after testing sizes, sound version and
 * extension atoms; DescriptionEntry makes no such tests and relies on bytes that have passed them.
 * The entry is built from a fresh 16-byte header, the fixed fields, swapped according to lists of
 * widths, and the extension atoms, copied unchanged.
 */
#include "SampleDescription.h"

#include <cstring>
#include <initializer_list>

#include "ByteStream.h"
#include "platform/ImageCompression.h"
#include "platform/MacMemory.h"

namespace quorvel::movie {
namespace {

constexpr OSType kVideo = FOUR_CHAR_CODE("vide");
constexpr OSType kSound = FOUR_CHAR_CODE("soun");
constexpr std::size_t kHeaderBytes = 16;  // size, format, 6 reserved, data reference index
constexpr std::size_t kImageBytes = sizeof(ImageDescription);

// Field widths of the fixed part after the common header, in order.
constexpr std::initializer_list<int> kImageFields = {2, 2, 4, 4, 4, 2, 2, 4, 4, 4, 2, -32, 2, 2};
// These widths add up to 20, which with the 16-byte header makes the 36 bytes that SoundFixedBytes
// gives for version 0; the lists below bring versions 1 and 2 to 52 and 72. A list and its total
// must change together, or extensions are copied from the wrong place.
constexpr std::initializer_list<int> kSoundV0Fields = {2, 2, 4, 2, 2, 2, 2, 4};
constexpr std::initializer_list<int> kSoundV1Extra = {4, 4, 4, 4};
constexpr std::initializer_list<int> kSoundV2Fields = {2, 2, 4, 2, 2, 2, 2, 4, 4, 8, 4, 4, 4, 4, 4, 4};

template <typename T>
T LoadNative(const UInt8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Copies fields from native to big-endian order; a negative width is a byte string.
std::size_t SwapFields(const UInt8* src, std::initializer_list<int> widths, std::vector<UInt8>* out) {
  std::size_t at = 0;
  for (int width : widths) {
    UInt8 be[8];
    switch (width) {
      case 2:
        StoreU16(be, LoadNative<UInt16>(src + at));
        break;
      case 4:
        StoreU32(be, LoadNative<UInt32>(src + at));
        break;
      case 8:
        StoreU64(be, LoadNative<UInt64>(src + at));
        break;
      default:
        break;
    }
    std::size_t bytes = width < 0 ? std::size_t(-width) : std::size_t(width);
    out->insert(out->end(), width < 0 ? src + at : be, (width < 0 ? src + at : be) + bytes);
    at += bytes;
  }
  return at;
}

// Extension atoms must tile their area exactly; a 4-byte zero terminator may close it.
bool ExtensionsWellFormed(const UInt8* p, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    std::size_t left = size - at;
    if (left == 4 && LoadU32(p + at) == 0) return true;
    if (left < 8) return false;
    UInt32 atomSize = LoadU32(p + at);
    // At least 8 keeps the loop moving, and the limit of left keeps the next read inside the area.
    // An area of 20 bytes holding a 16-byte atom and four zero bytes passes.
    if (atomSize < 8 || atomSize > left) return false;
    at += atomSize;
  }
  return true;
}

std::size_t SoundFixedBytes(SInt16 version) {
  switch (version) {
    case 0:
      return 36;
    case 1:
      return 52;
    case 2:
      return 72;
    default:
      return 0;
  }
}

}  // namespace

OSErr DescriptionBytes(OSType mediaType, Handle description, DescriptionView* native) {
  const OSErr bad = mediaType == kVideo ? OSErr(badImageDescription) : OSErr(paramErr);
  if (!description || !*description) return bad;
  Size handleSize = GetHandleSize(description);
  // Two bytes beyond the header are needed because the sound version is read from there before the
  // full size is known.
  if (handleSize < static_cast<Size>(kHeaderBytes + 2)) return bad;
  const auto* p = reinterpret_cast<const UInt8*>(*description);
  SInt32 descSize = LoadNative<SInt32>(p);

  std::size_t fixed = 0;
  if (mediaType == kVideo) {
    fixed = kImageBytes;
  } else if (mediaType == kSound) {
    fixed = SoundFixedBytes(LoadNative<SInt16>(p + kHeaderBytes));
    if (fixed == 0) return paramErr;
  } else {
    return paramErr;
  }
  // Compared as signed, so a negative descSize fails here and cannot become a huge size in the
  // casts that follow.
  if (descSize < static_cast<SInt32>(fixed) || descSize > handleSize) return bad;
  if (!ExtensionsWellFormed(p + fixed, std::size_t(descSize) - fixed)) return bad;
  native->data = p;
  native->size = static_cast<std::size_t>(descSize);
  return noErr;
}

OSErr DescriptionEntry(OSType mediaType, const std::vector<UInt8>& native, std::vector<UInt8>* entry) {
  const UInt8* p = native.data();
  entry->clear();
  entry->reserve(native.size());
  // Zeroed, so the six reserved bytes are 0 whatever the native description held.
  UInt8 header[kHeaderBytes] = {};
  StoreU32(header, static_cast<UInt32>(native.size()));
  StoreU32(header + 4, LoadNative<UInt32>(p + 4));
  StoreU16(header + 14, 1);
  entry->insert(entry->end(), header, header + kHeaderBytes);

  std::size_t fixed = kHeaderBytes;
  if (mediaType == kVideo) {
    fixed += SwapFields(p + fixed, kImageFields, entry);
  } else {
    SInt16 version = LoadNative<SInt16>(p + kHeaderBytes);
    if (version == 2) {
      fixed += SwapFields(p + fixed, kSoundV2Fields, entry);
    } else {
      fixed += SwapFields(p + fixed, kSoundV0Fields, entry);
      if (version == 1) fixed += SwapFields(p + fixed, kSoundV1Extra, entry);
    }
  }
  entry->insert(entry->end(), p + fixed, p + native.size());
  return noErr;
}

}  // namespace quorvel::movie
