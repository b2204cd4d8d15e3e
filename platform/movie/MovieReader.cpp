#include "MovieReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvel::movie {
namespace {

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

OSErr ParseFileType(const Reader& r, const AtomNode& ftyp, MovieInfo* movie) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(&ftyp, &bytes); err != noErr) return err;
  Cursor c(bytes);
  movie->majorBrand = c.U32();
  c.U32();  // minor version
  while (c.ok() && c.left() >= 4) movie->compatibleBrands.push_back(c.U32());
  return c.ok() ? OSErr(noErr) : OSErr(badPublicMovieAtom);
}

OSErr ParseMovieHeader(const Reader& r, const AtomNode* mvhd, MovieInfo* movie) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(mvhd, &bytes); err != noErr) return err;
  Cursor c(bytes);
  UInt8 version = c.Version();
  if (version > 1) return badPublicMovieAtom;
  c.Skip(version == 1 ? 16 : 8);
  movie->timeScale = c.U32();
  movie->duration = version == 1 ? c.U64() : c.U32();
  c.Skip(4 + 2 + 10 + 36 + 24);
  movie->nextTrackId = c.U32();
  if (!c.ok() || movie->timeScale == 0) return badPublicMovieAtom;
  return noErr;
}

OSErr ParseTrackHeader(const Reader& r, const AtomNode* tkhd, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(tkhd, &bytes); err != noErr) return err;
  Cursor c(bytes);
  UInt8 version = c.Version(&track->flags);
  if (version > 1) return badPublicMovieAtom;
  c.Skip(version == 1 ? 16 : 8);
  track->trackId = c.U32();
  c.Skip(4);
  track->duration = version == 1 ? c.U64() : c.U32();
  c.Skip(8 + 2 + 2);
  track->volume = static_cast<SInt16>(c.U16());
  c.Skip(2 + 36);
  track->width = static_cast<Fixed>(c.U32());
  track->height = static_cast<Fixed>(c.U32());
  return c.ok() ? OSErr(noErr) : OSErr(badPublicMovieAtom);
}

OSErr ParseEditList(const Reader& r, const AtomNode& elst, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(&elst, &bytes); err != noErr) return err;
  Cursor c(bytes);
  UInt8 version = c.Version();
  UInt32 count = c.U32();
  if (version > 1 || !c.Fits(count, version == 1 ? 20 : 12)) return badEditList;
  track->edits.reserve(count);
  for (UInt32 i = 0; i < count; ++i) {
    EditInfo e;
    e.trackDuration = version == 1 ? c.U64() : c.U32();
    e.mediaTime = version == 1 ? static_cast<SInt64>(c.U64()) : static_cast<SInt32>(c.U32());
    e.rate = static_cast<Fixed>(c.U32());
    if (e.mediaTime < -1) return badEditList;
    track->edits.push_back(e);
  }
  return noErr;
}

OSErr ParseMediaHeader(const Reader& r, const AtomNode* mdhd, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(mdhd, &bytes); err != noErr) return err;
  Cursor c(bytes);
  UInt8 version = c.Version();
  if (version > 1) return badPublicMovieAtom;
  c.Skip(version == 1 ? 16 : 8);
  track->mediaTimeScale = c.U32();
  track->mediaDuration = version == 1 ? c.U64() : c.U32();
  track->language = c.U16();
  if (!c.ok() || track->mediaTimeScale == 0) return badPublicMovieAtom;
  return noErr;
}

OSErr ParseHandler(const Reader& r, const AtomNode* hdlr, OSType* component, OSType* subtype) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(hdlr, &bytes); err != noErr) return err;
  Cursor c(bytes);
  c.Version();
  *component = c.U32();
  *subtype = c.U32();
  return c.ok() ? OSErr(noErr) : OSErr(badPublicMovieAtom);
}

// Data references: the track is self-contained when every entry has flag 1.
OSErr ParseDataReferences(const Reader& r, const AtomNode& dref, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(&dref, &bytes); err != noErr) return err;
  Cursor c(bytes);
  c.Version();
  UInt32 count = c.U32();
  if (!c.Fits(count, 12)) return badPublicMovieAtom;
  for (UInt32 i = 0; i < count; ++i) {
    std::size_t start = c.position();
    UInt32 size = c.U32();
    c.U32();  // type: 'alis' or 'url '
    UInt32 flags = 0;
    c.Version(&flags);
    if (!c.ok() || size < 12 || size - 12 > c.left()) return badPublicMovieAtom;
    if ((flags & 1) == 0) track->selfContained = false;
    c.Skip(start + size - c.position());
  }
  return noErr;
}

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
  UInt8 lengthSize = static_cast<UInt8>((c.U8() & 0x3) + 1);
  if (lengthSize == 3) return badImageDescription;
  avc->nalLengthSize = lengthSize;
  for (int list = 0; list < 2; ++list) {
    UInt8 count = c.U8();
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
    if (size < 86) return badImageDescription;
    c.Skip(2 + 2 + 4 + 4 + 4);
    d->width = c.U16();
    d->height = c.U16();
    c.Skip(4 + 4 + 4 + 2);
    const UInt8* name = c.Take(32);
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

OSErr ParseSampleDescriptions(const Reader& r, const AtomNode* stsd, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(stsd, &bytes); err != noErr) return err;
  Cursor c(bytes);
  c.Version();
  UInt32 count = c.U32();
  if (!c.Fits(count, 16)) return badPublicMovieAtom;
  track->descriptions.resize(count);
  for (UInt32 i = 0; i < count; ++i) {
    const UInt8* header = c.Take(4);
    UInt32 size = header ? LoadU32(header) : 0;
    if (size < 16 || size - 4 > c.left()) return badPublicMovieAtom;
    c.Skip(size - 4);
    if (OSErr err = ParseDescription(track->mediaType, header, size, &track->descriptions[i]); err != noErr) {
      return err;
    }
  }
  return noErr;
}

struct Run {
  UInt32 count;
  UInt32 value;
};

OSErr ParseRuns(const Reader& r, const AtomNode& atom, std::vector<Run>* runs, UInt8* version) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(&atom, &bytes); err != noErr) return err;
  Cursor c(bytes);
  *version = c.Version();
  UInt32 count = c.U32();
  if (*version > 1 || !c.Fits(count, 8)) return invalidSampleTable;
  runs->resize(count);
  for (Run& run : *runs) {
    run.count = c.U32();
    run.value = c.U32();
  }
  return noErr;
}

OSErr ParseU32List(const Reader& r, const AtomNode& atom, std::vector<UInt32>* values) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(&atom, &bytes); err != noErr) return err;
  Cursor c(bytes);
  c.Version();
  UInt32 count = c.U32();
  if (!c.Fits(count, 4)) return invalidSampleTable;
  values->resize(count);
  for (UInt32& v : *values) v = c.U32();
  return noErr;
}

// Cuts runs so that they cover exactly count samples; false when they cover fewer.
bool RunsForCount(const std::vector<Run>& runs, UInt32 count, std::vector<SampleRun>* out) {
  UInt64 left = count;
  for (const Run& run : runs) {
    if (left == 0) break;
    if (run.count == 0) continue;
    UInt32 n = static_cast<UInt32>(std::min<UInt64>(run.count, left));
    if (!out->empty() && out->back().value == run.value) {
      out->back().count += n;
    } else {
      out->push_back({n, run.value});
    }
    left -= n;
  }
  return left == 0;
}

// The sample tables, kept as compact as the file's: a constant size costs nothing per
// sample, runs stay runs, and one record per chunk; every chunk of a self-contained track
// must lie inside the stream.
OSErr ParseSampleTable(const Reader& r, const AtomNode& stbl, TrackInfo* track) {
  if (OSErr err = ParseSampleDescriptions(r, stbl.Child(FOUR_CHAR_CODE("stsd")), track); err != noErr) return err;

  // Sample sizes.
  const AtomNode* stsz = stbl.Child(FOUR_CHAR_CODE("stsz"));
  std::vector<UInt8> sizeBytes;
  if (OSErr err = r.Load(stsz, &sizeBytes); err != noErr) return err;
  Cursor sizes(sizeBytes);
  sizes.Version();
  UInt32 constantSize = sizes.U32();
  UInt32 sampleCount = sizes.U32();
  if (!sizes.ok()) return invalidSampleTable;
  if (constantSize == 0 && !sizes.Fits(sampleCount, 4)) return invalidSampleTable;
  if (constantSize != 0 && (sampleCount > r.streamSize || UInt64(sampleCount) * constantSize > r.streamSize)) {
    return invalidSampleTable;
  }
  track->constantSampleSize = constantSize;
  SampleTable::Parts parts;
  parts.constantSize = constantSize;
  if (constantSize == 0) {
    parts.sizes.resize(sampleCount);
    for (UInt32& size : parts.sizes) size = sizes.U32();
  }

  // Chunk offsets.
  std::vector<UInt64> chunkOffsets;
  const AtomNode* stco = stbl.Child(FOUR_CHAR_CODE("stco"));
  const AtomNode* co64 = stbl.Child(FOUR_CHAR_CODE("co64"));
  if (!stco && !co64) return badPublicMovieAtom;
  {
    std::vector<UInt8> bytes;
    if (OSErr err = r.Load(co64 ? co64 : stco, &bytes); err != noErr) return err;
    Cursor c(bytes);
    c.Version();
    UInt32 count = c.U32();
    if (!c.Fits(count, co64 ? 8 : 4)) return invalidSampleTable;
    chunkOffsets.resize(count);
    for (UInt64& offset : chunkOffsets) offset = co64 ? c.U64() : c.U32();
    track->wideChunkOffsets = co64 != nullptr;
    track->chunkCount = count;
  }

  // Sample to chunk.
  const AtomNode* stscAtom = stbl.Child(FOUR_CHAR_CODE("stsc"));
  std::vector<UInt8> stscBytes;
  if (OSErr err = r.Load(stscAtom, &stscBytes); err != noErr) return err;
  Cursor stsc(stscBytes);
  stsc.Version();
  UInt32 stscCount = stsc.U32();
  if (!stsc.Fits(stscCount, 12)) return invalidSampleTable;
  struct ChunkRun {
    UInt32 first, samplesPerChunk, description;
  };
  std::vector<ChunkRun> chunkRuns(stscCount);
  for (UInt32 i = 0; i < stscCount; ++i) {
    ChunkRun& run = chunkRuns[i];
    run = {stsc.U32(), stsc.U32(), stsc.U32()};
    bool rises = i == 0 ? run.first == 1 : run.first > chunkRuns[i - 1].first;
    if (!rises || run.first > chunkOffsets.size() || run.samplesPerChunk == 0 || run.description == 0 ||
        run.description > track->descriptions.size()) {
      return invalidSampleTable;
    }
  }

  // Samples: placed chunk by chunk; stops when either the chunks or the sizes run out.
  UInt32 placed = 0;
  for (UInt32 i = 0; i < stscCount && placed < sampleCount; ++i) {
    UInt64 last = i + 1 < stscCount ? UInt64(chunkRuns[i + 1].first) - 1 : chunkOffsets.size();
    for (UInt64 chunk = chunkRuns[i].first; chunk <= last && placed < sampleCount; ++chunk) {
      UInt32 n = std::min(chunkRuns[i].samplesPerChunk, sampleCount - placed);
      UInt64 bytes = 0;
      if (constantSize != 0) {
        bytes = UInt64(n) * constantSize;
      } else {
        for (UInt32 k = 0; k < n; ++k) bytes += parts.sizes[placed + k];
      }
      UInt64 position = chunkOffsets[chunk - 1];
      if (track->selfContained && (position > r.streamSize || bytes > r.streamSize - position)) {
        return invalidSampleTable;
      }
      parts.chunks.push_back({position, bytes, n, chunkRuns[i].description});
      placed += n;
    }
  }
  if (constantSize == 0) parts.sizes.resize(placed);
  parts.count = placed;

  // Durations and composition offsets must cover every sample placed.
  std::vector<Run> durations;
  UInt8 version = 0;
  const AtomNode* stts = stbl.Child(FOUR_CHAR_CODE("stts"));
  if (!stts) return badPublicMovieAtom;
  if (OSErr err = ParseRuns(r, *stts, &durations, &version); err != noErr) return err;
  if (!RunsForCount(durations, placed, &parts.durations)) return invalidSampleTable;
  if (const AtomNode* ctts = stbl.Child(FOUR_CHAR_CODE("ctts"))) {
    std::vector<Run> offsets;
    if (OSErr err = ParseRuns(r, *ctts, &offsets, &track->compositionOffsetVersion); err != noErr) return err;
    track->hasCompositionOffsets = true;
    if (!RunsForCount(offsets, placed, &parts.displayOffsets)) return invalidSampleTable;
  }
  if (const AtomNode* stss = stbl.Child(FOUR_CHAR_CODE("stss"))) {
    std::vector<UInt32> syncNumbers;
    if (OSErr err = ParseU32List(r, *stss, &syncNumbers); err != noErr) return err;
    track->hasSyncTable = true;
    parts.allSync = false;
    UInt32 previous = 0;
    for (UInt32 number : syncNumbers) {
      if (number <= previous || number > sampleCount) return invalidSampleTable;
      if (number <= placed) parts.syncSamples.push_back(number);
      previous = number;
    }
  }
  if (const AtomNode* sdtp = stbl.Child(FOUR_CHAR_CODE("sdtp"))) {
    std::vector<UInt8> bytes;
    if (OSErr err = r.Load(sdtp, &bytes); err != noErr) return err;
    if (bytes.size() < 4) return invalidSampleTable;
    track->dependencies.assign(bytes.begin() + 4, bytes.end());
    if (track->dependencies.size() >= placed) {
      parts.dependencies.assign(track->dependencies.begin(), track->dependencies.begin() + placed);
    }
  }
  track->table = SampleTable::Assemble(std::move(parts));
  return noErr;
}

OSErr ParseTrack(const Reader& r, const AtomNode& trak, TrackInfo* track) {
  if (OSErr err = ParseTrackHeader(r, trak.Child(FOUR_CHAR_CODE("tkhd")), track); err != noErr) return err;
  const AtomNode* mdia = trak.Child(FOUR_CHAR_CODE("mdia"));
  if (!mdia) return badPublicMovieAtom;
  if (OSErr err = ParseMediaHeader(r, mdia->Child(FOUR_CHAR_CODE("mdhd")), track); err != noErr) return err;
  if (OSErr err = ParseHandler(r, mdia->Child(FOUR_CHAR_CODE("hdlr")), &track->handlerComponent, &track->mediaType);
      err != noErr) {
    return err;
  }
  if (const AtomNode* edts = trak.Child(FOUR_CHAR_CODE("edts"))) {
    if (const AtomNode* elst = edts->Child(FOUR_CHAR_CODE("elst"))) {
      if (OSErr err = ParseEditList(r, *elst, track); err != noErr) return err;
    }
  }
  for (const EditInfo& e : track->edits) {
    if (e.mediaTime >= 0 && (e.rate <= 0 || UInt64(e.mediaTime) > track->mediaDuration)) return badEditList;
  }
  const AtomNode* minf = mdia->Child(FOUR_CHAR_CODE("minf"));
  if (!minf) return badPublicMovieAtom;
  if (const AtomNode* dinf = minf->Child(FOUR_CHAR_CODE("dinf"))) {
    if (const AtomNode* dref = dinf->Child(FOUR_CHAR_CODE("dref"))) {
      if (OSErr err = ParseDataReferences(r, *dref, track); err != noErr) return err;
    }
  }
  const AtomNode* stbl = minf->Child(FOUR_CHAR_CODE("stbl"));
  if (!stbl) return badPublicMovieAtom;
  return ParseSampleTable(r, *stbl, track);
}

}  // namespace

SInt64 FirstDisplayTime(const TrackInfo& track) {
  if (track.table.count() == 0) return 0;
  SInt64 first = std::numeric_limits<SInt64>::max();
  SampleTable::Cursor cursor(track.table);
  SampleRef s;
  while (cursor.Next(&s)) first = std::min(first, static_cast<SInt64>(s.decodeTime) + s.displayOffset);
  return first;
}

std::vector<SampleInfo> ExpandSamples(const TrackInfo& track) {
  std::vector<SampleInfo> samples;
  samples.reserve(track.table.count());
  SampleTable::Cursor cursor(track.table);
  SampleRef s;
  while (cursor.Next(&s)) {
    SampleInfo info;
    info.offset = s.offset;
    info.decodeTime = s.decodeTime;
    info.size = s.size;
    info.duration = s.duration;
    info.compositionOffset = s.displayOffset;
    info.descriptionIndex = s.descriptionIndex;
    info.sync = s.sync;
    samples.push_back(info);
  }
  return samples;
}

namespace {

// The text items of the movie's user data; a record that does not fit its item ends the item.
void ParseUserDataTexts(const Reader& r, const AtomNode& udta, MovieInfo* movie) {
  constexpr UInt64 kMaxItem = 0x10000;
  for (const AtomNode& item : udta.children) {
    if ((item.type >> 24) != 0xA9 || item.payloadSize() > kMaxItem) continue;
    std::vector<UInt8> bytes;
    if (r.Load(&item, &bytes) != noErr) continue;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
      const std::size_t length = LoadU16(bytes.data() + at);
      if (bytes.size() - at - 4 < length) break;
      movie->userData.push_back({item.type, LoadU16(bytes.data() + at + 2),
                                 std::string(reinterpret_cast<const char*>(bytes.data() + at + 4), length)});
      at += 4 + length;
    }
  }
}

}  // namespace

OSErr ReadMovie(ByteStream& stream, MovieInfo* movie, bool expandSamples) {
  *movie = MovieInfo();
  UInt64 size = 0;
  if (OSErr err = stream.GetSize(&size); err != noErr) return err;
  if (OSErr err = ReadAtomTree(stream, 0, size, &movie->atoms); err != noErr) return err;
  Reader r{stream, size};

  const AtomNode* moov = nullptr;
  for (const AtomNode& atom : movie->atoms) {
    if (atom.type == FOUR_CHAR_CODE("ftyp") && movie->majorBrand == 0) {
      if (OSErr err = ParseFileType(r, atom, movie); err != noErr) return err;
    }
    if (atom.type == FOUR_CHAR_CODE("moov") && !moov) moov = &atom;
  }
  if (!moov) return noMovieFound;
  if (OSErr err = ParseMovieHeader(r, moov->Child(FOUR_CHAR_CODE("mvhd")), movie); err != noErr) return err;
  for (const AtomNode& child : moov->children) {
    if (child.type != FOUR_CHAR_CODE("trak")) continue;
    movie->tracks.emplace_back();
    TrackInfo& track = movie->tracks.back();
    if (OSErr err = ParseTrack(r, child, &track); err != noErr) return err;
    if (expandSamples) track.samples = ExpandSamples(track);
  }
  if (const AtomNode* udta = moov->Child(FOUR_CHAR_CODE("udta"))) ParseUserDataTexts(r, *udta, movie);
  return noErr;
}

}  // namespace quorvel::movie
