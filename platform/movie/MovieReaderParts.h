// The movie reader's parts, one per family of atoms: the top level and the movie header
// (MovieReader.cpp), a track with its media header, handler, edits and data references
// (MovieReaderTrack.cpp), the sample descriptions (MovieReaderDescriptions.cpp), the sample
// tables (MovieReaderTables.cpp) and the movie fragments (MovieReaderFragments.cpp).
#pragma once

#include <cstddef>
#include <vector>

#include "MovieReader.h"

namespace quorvel::movie {

// A bounded reader over one payload: reads past the end return 0 and clear ok().
class Cursor {
 public:
  explicit Cursor(const std::vector<UInt8>& bytes) : p_(bytes.data()), size_(bytes.size()) {}
  Cursor(const UInt8* p, std::size_t size) : p_(p), size_(size) {}

  bool ok() const { return ok_; }
  std::size_t left() const { return size_ - at_; }
  std::size_t position() const { return at_; }
  const UInt8* Take(std::size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return nullptr;
    }
    const UInt8* p = p_ + at_;
    at_ += n;
    return p;
  }
  void Skip(std::size_t n) { Take(n); }
  UInt8 U8() {
    const UInt8* p = Take(1);
    return p ? *p : 0;
  }
  UInt16 U16() {
    const UInt8* p = Take(2);
    return p ? LoadU16(p) : 0;
  }
  UInt32 U32() {
    const UInt8* p = Take(4);
    return p ? LoadU32(p) : 0;
  }
  UInt64 U64() {
    const UInt8* p = Take(8);
    return p ? LoadU64(p) : 0;
  }
  // The version byte of a full atom; the flags go to *flags.
  UInt8 Version(UInt32* flags = nullptr) {
    UInt32 word = U32();
    if (flags) *flags = word & 0xFFFFFF;
    return static_cast<UInt8>(word >> 24);
  }
  // Whether count entries of entrySize bytes fit in what is left.
  bool Fits(UInt64 count, UInt64 entrySize) const { return ok_ && count <= left() / entrySize; }

 private:
  const UInt8* p_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

struct Reader {
  ByteStream& stream;
  UInt64 streamSize;

  OSErr Load(const AtomNode* atom, std::vector<UInt8>* payload) const {
    if (!atom) return badPublicMovieAtom;
    return ReadPayload(stream, *atom, payload);
  }
};

// 'trak': its header, media header, handler, edits, data references and sample tables.
OSErr ParseTrack(const Reader& r, const AtomNode& trak, TrackInfo* track);
// Every edit that plays media has a positive rate and starts inside the media.
OSErr CheckEdits(const TrackInfo& track);

// 'stsd': the track's sample descriptions, by its media type.
OSErr ParseSampleDescriptions(const Reader& r, const AtomNode* stsd, TrackInfo* track);

// The sample tables, kept as compact as the file's: a constant size costs nothing per
// sample, runs stay runs, and one record per chunk; every chunk of a self-contained track
// must lie inside the stream.
OSErr ParseSampleTable(const Reader& r, const AtomNode& stbl, TrackInfo* track);

// Reads the movie fragments that follow a 'moov' with 'mvex' into its tracks, in file order.
// A fragment whose samples lie past the end of the stream is kept only when it is the last
// one (a cut recording): then it is ignored whole.
OSErr ReadFragments(const Reader& r, const AtomNode& moov, const std::vector<AtomNode>& atoms, MovieInfo* movie);

}  // namespace quorvel::movie
