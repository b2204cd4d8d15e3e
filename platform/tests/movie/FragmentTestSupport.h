// Pieces of the fragment tests: a stream that keeps every write so that any earlier state of
// the file can be rebuilt, a walk over the top-level atoms, and the samples that complete
// movie fragments describe.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "ByteStream.h"

namespace quorvel::movie::testing {

// A stream in memory that also logs each change (a write or a truncation): State(n) is the
// file after the first n changes, as an interruption at that moment would leave it.
class RecordingByteStream final : public ByteStream {
 public:
  struct Change {
    UInt64 position;
    std::vector<UInt8> bytes;
    bool truncate;  // to position
  };

  OSErr Read(void* buffer, std::size_t size) override { return inner_.Read(buffer, size); }
  OSErr Write(const void* data, std::size_t size) override {
    UInt64 at = 0;
    inner_.Tell(&at);
    const auto* p = static_cast<const UInt8*>(data);
    changes_.push_back({at, std::vector<UInt8>(p, p + size), false});
    return inner_.Write(data, size);
  }
  OSErr Seek(UInt64 position) override { return inner_.Seek(position); }
  OSErr Tell(UInt64* position) override { return inner_.Tell(position); }
  OSErr GetSize(UInt64* size) override { return inner_.GetSize(size); }
  OSErr Truncate(UInt64 size) override {
    changes_.push_back({size, {}, true});
    return inner_.Truncate(size);
  }
  OSErr Sync() override {
    ++syncs_;
    return noErr;
  }

  std::size_t changes() const { return changes_.size(); }
  std::size_t syncs() const { return syncs_; }
  const std::vector<UInt8>& bytes() const { return inner_.bytes(); }
  std::vector<UInt8> State(std::size_t n) const {
    std::vector<UInt8> file;
    for (std::size_t i = 0; i < n && i < changes_.size(); ++i) {
      const Change& c = changes_[i];
      if (c.truncate) {
        file.resize(c.position);
        continue;
      }
      if (file.size() < c.position + c.bytes.size()) file.resize(c.position + c.bytes.size());
      std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(c.position));
    }
    return file;
  }

 private:
  MemoryByteStream inner_;
  std::vector<Change> changes_;
  std::size_t syncs_ = 0;
};

struct TopBox {
  UInt64 offset;
  UInt64 size;  // as declared; 0 runs to the end
  OSType type;
  bool complete;  // the whole box is in the file
};

// The top-level boxes of a file of fileSize bytes whose bytes read(offset, n, out) gives.
template <typename ReadAt>
std::vector<TopBox> TopLevelBoxes(UInt64 fileSize, ReadAt read) {
  std::vector<TopBox> boxes;
  UInt64 at = 0;
  while (at + 8 <= fileSize) {
    UInt8 h[16] = {};
    read(at, std::min<UInt64>(16, fileSize - at), h);
    UInt64 size = LoadU32(h);
    if (size == 1) size = at + 16 <= fileSize ? LoadU64(h + 8) : 0;
    const UInt64 end = size == 0 ? fileSize : at + size;
    boxes.push_back({at, size, LoadU32(h + 4), end <= fileSize && (size >= 8 || size == 0)});
    if (size != 0 && size < 8) break;
    at = end;
  }
  return boxes;
}

inline std::vector<TopBox> TopLevelBoxes(const std::vector<UInt8>& file) {
  return TopLevelBoxes(file.size(), [&file](UInt64 offset, UInt64 n, UInt8* out) {
    std::memcpy(out, file.data() + offset, static_cast<std::size_t>(n));
  });
}

inline std::size_t CountBoxes(const std::vector<TopBox>& boxes, OSType type) {
  return static_cast<std::size_t>(
      std::count_if(boxes.begin(), boxes.end(), [type](const TopBox& b) { return b.type == type; }));
}

// What one movie fragment says: its track's samples from baseOffset, with their sizes.
struct FragmentSamples {
  UInt32 sequence = 0;
  UInt32 trackId = 0;
  UInt64 baseOffset = 0;
  UInt64 decodeTime = 0;
  std::vector<UInt32> sizes;
  std::vector<UInt32> durations;
};

// Reads a complete 'moof' as this writer makes it (one 'traf': tfhd with a base data
// offset, tfdt, trun with durations and sizes); false when it is not of that form.
inline bool ParseFragment(const std::vector<UInt8>& moof, FragmentSamples* out) {
  auto child = [&moof](std::size_t from, std::size_t end, OSType type, std::size_t* at, std::size_t* size) {
    for (std::size_t p = from; p + 8 <= end;) {
      const std::size_t s = LoadU32(moof.data() + p);
      if (s < 8 || p + s > end) return false;
      if (LoadU32(moof.data() + p + 4) == type) {
        *at = p;
        *size = s;
        return true;
      }
      p += s;
    }
    return false;
  };
  std::size_t at = 0, size = 0, traf = 0, trafSize = 0;
  if (moof.size() < 8 || LoadU32(moof.data() + 4) != FOUR_CHAR_CODE("moof")) return false;
  if (!child(8, moof.size(), FOUR_CHAR_CODE("mfhd"), &at, &size) || size < 16) return false;
  out->sequence = LoadU32(moof.data() + at + 12);
  if (!child(8, moof.size(), FOUR_CHAR_CODE("traf"), &traf, &trafSize)) return false;
  const std::size_t trafEnd = traf + trafSize;
  if (!child(traf + 8, trafEnd, FOUR_CHAR_CODE("tfhd"), &at, &size) || size < 24) return false;
  if ((LoadU32(moof.data() + at + 8) & 1) == 0) return false;
  out->trackId = LoadU32(moof.data() + at + 12);
  out->baseOffset = LoadU64(moof.data() + at + 16);
  if (!child(traf + 8, trafEnd, FOUR_CHAR_CODE("tfdt"), &at, &size) || size < 20) return false;
  out->decodeTime = LoadU64(moof.data() + at + 12);
  if (!child(traf + 8, trafEnd, FOUR_CHAR_CODE("trun"), &at, &size) || size < 20) return false;
  const UInt32 flags = LoadU32(moof.data() + at + 8) & 0xFFFFFF;
  const UInt32 count = LoadU32(moof.data() + at + 12);
  const std::size_t entry =
      4 * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) + ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
  std::size_t p = at + 16 + ((flags & 1) ? 4 : 0) + ((flags & 4) ? 4 : 0);
  if ((flags & 0x300) != 0x300 || p + std::size_t(count) * entry > at + size) return false;
  for (UInt32 i = 0; i < count; ++i, p += entry) {
    out->durations.push_back(LoadU32(moof.data() + p));
    out->sizes.push_back(LoadU32(moof.data() + p + 4));
  }
  return true;
}

// Where the 'trun' of the 'moof' at offset lies in file: [*begin, *end).
inline bool TrunRange(const std::vector<UInt8>& file, UInt64 offset, UInt64* begin, UInt64* end) {
  if (offset + 8 > file.size()) return false;
  const UInt64 moofEnd = std::min<UInt64>(offset + LoadU32(file.data() + offset), file.size());
  for (UInt64 p = offset + 8; p + 8 <= moofEnd;) {
    const UInt64 size = LoadU32(file.data() + p);
    if (size < 8) return false;
    const OSType type = LoadU32(file.data() + p + 4);
    if (type == FOUR_CHAR_CODE("trun")) {
      *begin = p;
      *end = p + size;
      return true;
    }
    p = type == FOUR_CHAR_CODE("traf") ? p + 8 : p + size;
  }
  return false;
}

// The fragments of a file whose 'moof' atoms are complete.
inline std::vector<FragmentSamples> CompleteFragments(const std::vector<UInt8>& file) {
  std::vector<FragmentSamples> fragments;
  for (const TopBox& b : TopLevelBoxes(file)) {
    if (b.type != FOUR_CHAR_CODE("moof") || !b.complete) continue;
    std::vector<UInt8> moof(file.begin() + static_cast<std::ptrdiff_t>(b.offset),
                            file.begin() + static_cast<std::ptrdiff_t>(b.offset + b.size));
    FragmentSamples f;
    if (ParseFragment(moof, &f)) fragments.push_back(f);
  }
  return fragments;
}

inline std::size_t SampleCount(const std::vector<FragmentSamples>& fragments) {
  std::size_t n = 0;
  for (const FragmentSamples& f : fragments) n += f.sizes.size();
  return n;
}

}  // namespace quorvel::movie::testing
