#include "MovieReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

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

OSErr CheckEdits(const TrackInfo& track) {
  for (const EditInfo& e : track.edits) {
    if (e.mediaTime >= 0 && (e.rate <= 0 || UInt64(e.mediaTime) > track.mediaDuration)) return badEditList;
  }
  return noErr;
}

// The defaults of one track's fragments ('trex').
struct TrackDefaults {
  UInt32 trackId = 0;
  UInt32 descriptionIndex = 0;
  UInt32 duration = 0;
  UInt32 size = 0;
  UInt32 flags = 0;
};

OSErr ParseTrackExtends(const Reader& r, const AtomNode& mvex, std::vector<TrackDefaults>* defaults) {
  for (const AtomNode& child : mvex.children) {
    if (child.type != FOUR_CHAR_CODE("trex")) continue;
    std::vector<UInt8> bytes;
    if (OSErr err = r.Load(&child, &bytes); err != noErr) return err;
    Cursor c(bytes);
    c.Version();
    TrackDefaults d;
    d.trackId = c.U32();
    d.descriptionIndex = c.U32();
    d.duration = c.U32();
    d.size = c.U32();
    d.flags = c.U32();
    if (!c.ok()) return badPublicMovieAtom;
    defaults->push_back(d);
  }
  return noErr;
}

// Sample flags of a fragment: sample_is_non_sync_sample, and sample_is_depended_on = 2
// (no other sample needs this one).
bool FlagsSync(UInt32 flags) { return (flags & 0x00010000) == 0; }
bool FlagsDroppable(UInt32 flags) { return ((flags >> 22) & 3) == 2; }

// tfhd flags.
constexpr UInt32 kBaseDataOffset = 0x000001;
constexpr UInt32 kDescriptionIndex = 0x000002;
constexpr UInt32 kDefaultDuration = 0x000008;
constexpr UInt32 kDefaultSize = 0x000010;
constexpr UInt32 kDefaultFlags = 0x000020;
constexpr UInt32 kDefaultBaseIsMoof = 0x020000;
// trun flags.
constexpr UInt32 kDataOffset = 0x000001;
constexpr UInt32 kFirstSampleFlags = 0x000004;
constexpr UInt32 kSampleDuration = 0x000100;
constexpr UInt32 kSampleSize = 0x000200;
constexpr UInt32 kSampleFlags = 0x000400;
constexpr UInt32 kSampleCompositionOffset = 0x000800;

// Samples alike but for their places: repeat samples of sample.size bytes, one after the other
// from sample.offset (a 'trun' with no per-sample entries costs one record, not one per sample).
struct FragmentPiece {
  NewSample sample;
  UInt32 repeat;
};

// The samples of one fragment for one track, before they join its table.
struct FragmentRun {
  TrackInfo* track = nullptr;
  std::optional<UInt64> decodeTime;  // 'tfdt'
  std::vector<FragmentPiece> pieces;
  UInt64 count = 0;
  bool compositionOffsets = false;
};

// One 'moof': every 'traf' of a known track becomes a FragmentRun. outside is set when a
// sample lies past the end of the stream (a cut file), which is invalidSampleTable unless
// the caller ignores the fragment.
// Whether [at, at + size) lies inside one of the media data spans (sorted by start).
bool InsideMediaData(const std::vector<std::pair<UInt64, UInt64>>& spans, UInt64 at, UInt64 size) {
  auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(at, std::numeric_limits<UInt64>::max()));
  if (it == spans.begin()) return false;
  --it;
  return at >= it->first && size <= it->second - at;
}

OSErr ParseFragment(const Reader& r, const AtomNode& moof, std::vector<TrackInfo>& tracks,
                    const std::vector<TrackDefaults>& defaults, UInt64 samplesLeft,
                    const std::vector<std::pair<UInt64, UInt64>>& mediaData, std::vector<FragmentRun>* runs,
                    bool* outside) {
  *outside = false;
  UInt64 previousEnd = moof.offset;  // where the data of the previous 'traf' ended
  for (const AtomNode& traf : moof.children) {
    if (traf.type != FOUR_CHAR_CODE("traf")) continue;
    std::vector<UInt8> bytes;
    if (OSErr err = r.Load(traf.Child(FOUR_CHAR_CODE("tfhd")), &bytes); err != noErr) return err;
    Cursor h(bytes);
    UInt32 tfhdFlags = 0;
    h.Version(&tfhdFlags);
    const UInt32 trackId = h.U32();
    auto trackIt = std::find_if(tracks.begin(), tracks.end(), [&](const TrackInfo& t) { return t.trackId == trackId; });
    auto defaultsIt =
        std::find_if(defaults.begin(), defaults.end(), [&](const TrackDefaults& d) { return d.trackId == trackId; });
    TrackDefaults d = defaultsIt != defaults.end() ? *defaultsIt : TrackDefaults();
    UInt64 base = tfhdFlags & kDefaultBaseIsMoof ? moof.offset : previousEnd;
    if (tfhdFlags & kBaseDataOffset) base = h.U64();
    if (tfhdFlags & kDescriptionIndex) d.descriptionIndex = h.U32();
    if (tfhdFlags & kDefaultDuration) d.duration = h.U32();
    if (tfhdFlags & kDefaultSize) d.size = h.U32();
    if (tfhdFlags & kDefaultFlags) d.flags = h.U32();
    if (!h.ok()) return badPublicMovieAtom;
    if (trackIt == tracks.end()) continue;  // a track the movie does not declare
    TrackInfo& track = *trackIt;
    if (d.descriptionIndex == 0 || d.descriptionIndex > track.descriptions.size()) return invalidSampleTable;

    FragmentRun run;
    run.track = &track;
    if (const AtomNode* tfdt = traf.Child(FOUR_CHAR_CODE("tfdt"))) {
      if (OSErr err = r.Load(tfdt, &bytes); err != noErr) return err;
      Cursor t(bytes);
      const UInt8 version = t.Version();
      run.decodeTime = version == 1 ? t.U64() : t.U32();
      if (!t.ok() || version > 1) return badPublicMovieAtom;
    }
    UInt64 dataAt = base;
    for (const AtomNode& trun : traf.children) {
      if (trun.type != FOUR_CHAR_CODE("trun")) continue;
      if (OSErr err = r.Load(&trun, &bytes); err != noErr) return err;
      Cursor c(bytes);
      UInt32 flags = 0;
      const UInt8 version = c.Version(&flags);
      const UInt32 count = c.U32();
      if (flags & kDataOffset) {
        const auto offset = static_cast<SInt32>(c.U32());
        if (offset < 0 && UInt64(-SInt64(offset)) > base) return invalidSampleTable;
        dataAt = base + static_cast<UInt64>(static_cast<SInt64>(offset));
      }
      UInt32 firstFlags = d.flags;
      const bool hasFirstFlags = (flags & kFirstSampleFlags) != 0;
      if (hasFirstFlags) firstFlags = c.U32();
      const UInt64 entrySize = 4 * UInt64(((flags & kSampleDuration) != 0) + ((flags & kSampleSize) != 0) +
                                          ((flags & kSampleFlags) != 0) + ((flags & kSampleCompositionOffset) != 0));
      // Every sample costs a record: the count must fit the atom's entries, and the track's
      // samples the stream's bytes (as a constant-size table must).
      if (!c.ok() || (entrySize > 0 && !c.Fits(count, entrySize)) || count > samplesLeft) return invalidSampleTable;
      samplesLeft -= count;
      for (UInt32 i = 0; i < count; ++i) {
        NewSample s{};
        s.duration = flags & kSampleDuration ? c.U32() : d.duration;
        s.size = flags & kSampleSize ? c.U32() : d.size;
        UInt32 sampleFlags = flags & kSampleFlags ? c.U32() : d.flags;
        if (i == 0 && hasFirstFlags) sampleFlags = firstFlags;
        if (flags & kSampleCompositionOffset) {
          const UInt32 value = c.U32();
          s.displayOffset = static_cast<SInt32>(value);
          if (version == 0 && value > static_cast<UInt32>(INT32_MAX)) return invalidSampleTable;
          run.compositionOffsets = true;
        }
        s.sync = FlagsSync(sampleFlags);
        s.droppable = FlagsDroppable(sampleFlags);
        s.descriptionIndex = d.descriptionIndex;
        s.offset = dataAt;
        // Without entries every sample after the first is the same.
        const UInt32 repeat = entrySize == 0 && i > 0 ? count - i : 1;
        const UInt64 span = UInt64(s.size) * repeat;
        if (track.selfContained && (dataAt > r.streamSize || span > r.streamSize - dataAt)) {
          *outside = true;
          return invalidSampleTable;
        }
        // A sample of the file's own fragments lies in its media data, never in its headers.
        if (track.selfContained && !InsideMediaData(mediaData, dataAt, span)) return invalidSampleTable;
        dataAt += span;
        run.pieces.push_back({s, repeat});
        run.count += repeat;
        i += repeat - 1;
      }
    }
    previousEnd = dataAt;
    runs->push_back(std::move(run));
  }
  return noErr;
}

// Adds a fragment's samples after the track's: a decode time ahead of the track's end
// lengthens its last sample (a gap in the fragments); one behind it is taken as continuous.
void AppendFragmentRun(const FragmentRun& run) {
  TrackInfo& track = *run.track;
  SampleTable& table = track.table;
  if (run.decodeTime && table.count() > 0 && *run.decodeTime > table.decodeDuration()) {
    const UInt64 gap = *run.decodeTime - table.decodeDuration();
    if (gap <= std::numeric_limits<UInt32>::max() - table.durations().back().value) {
      table.ExtendLastDuration(static_cast<UInt32>(gap));
    }
  }
  for (const FragmentPiece& piece : run.pieces) {
    NewSample s = piece.sample;
    for (UInt32 k = 0; k < piece.repeat; ++k, s.offset += s.size) table.Append(s);
  }
  if (run.compositionOffsets) track.hasCompositionOffsets = true;
  if (!table.allSync()) track.hasSyncTable = true;
}

// value × numer / denom rounded up, for non-negative values, in 128 bits.
UInt64 ScaleUp(UInt64 value, UInt64 numer, UInt64 denom) {
  const unsigned __int128 scaled = (static_cast<unsigned __int128>(value) * numer + denom - 1) / denom;
  return scaled > std::numeric_limits<UInt64>::max() ? std::numeric_limits<UInt64>::max() : static_cast<UInt64>(scaled);
}

// The end of the track's last displayed sample, in media units.
SInt64 DisplayEnd(const TrackInfo& track) {
  if (!track.table.anyDisplayOffset()) return static_cast<SInt64>(track.table.decodeDuration());
  SInt64 end = 0;
  SampleTable::Cursor cursor(track.table);
  SampleRef s;
  while (cursor.Next(&s)) end = std::max(end, static_cast<SInt64>(s.decodeTime) + s.displayOffset + s.duration);
  return end;
}

// Reads the movie fragments that follow a 'moov' with 'mvex' into its tracks, in file order.
// A fragment whose samples lie past the end of the stream is kept only when it is the last
// one (a cut recording): then it is ignored whole.
OSErr ReadFragments(const Reader& r, const AtomNode& moov, const std::vector<AtomNode>& atoms, MovieInfo* movie) {
  const AtomNode* mvex = moov.Child(FOUR_CHAR_CODE("mvex"));
  if (!mvex) return noErr;
  std::vector<TrackDefaults> defaults;
  if (OSErr err = ParseTrackExtends(r, *mvex, &defaults); err != noErr) return err;
  std::vector<const AtomNode*> moofs;
  std::vector<std::pair<UInt64, UInt64>> mediaData;  // the payloads of the 'mdat' atoms
  for (const AtomNode& atom : atoms) {
    if (atom.type == FOUR_CHAR_CODE("moof") && atom.offset > moov.offset) moofs.push_back(&atom);
    if (atom.type == FOUR_CHAR_CODE("mdat")) mediaData.push_back({atom.payloadOffset(), atom.offset + atom.size});
  }
  std::sort(mediaData.begin(), mediaData.end());
  UInt64 samplesLeft = r.streamSize;
  for (const TrackInfo& t : movie->tracks) samplesLeft -= std::min<UInt64>(samplesLeft, t.table.count());
  samplesLeft = std::min<UInt64>(samplesLeft, std::numeric_limits<UInt32>::max());
  for (std::size_t i = 0; i < moofs.size(); ++i) {
    std::vector<FragmentRun> runs;
    bool outside = false;
    OSErr err = ParseFragment(r, *moofs[i], movie->tracks, defaults, samplesLeft, mediaData, &runs, &outside);
    if (err != noErr) {
      if (outside && i + 1 == moofs.size()) break;
      return err;
    }
    for (const FragmentRun& run : runs) {
      // The fragments' own times check each other: samples of one fragment that last past
      // the decode time of the next by more than a second are damaged durations (a bit
      // flipped in one makes a movie of days).
      const TrackInfo& track = *run.track;
      if (run.decodeTime && track.table.count() > 0 &&
          track.table.decodeDuration() > *run.decodeTime + std::max<UInt64>(track.mediaTimeScale, 1)) {
        return invalidSampleTable;
      }
      AppendFragmentRun(run);
      samplesLeft -= run.count;
    }
  }

  // The first 'moov' of a fragmented movie gives durations of 0 (or of its own samples):
  // the media, its tracks and the movie last as long as the samples do, and an edit of
  // duration 0 at the end of a list ("the rest of the media") plays to the last one.
  UInt64 movieDuration = movie->duration;
  for (TrackInfo& track : movie->tracks) {
    const SInt64 end = DisplayEnd(track);
    // As finishing a recording does, the last sample lasts until the last displayed frame
    // ends: the media then covers the edit that plays it to that end.
    if (track.table.count() > 0 && end > static_cast<SInt64>(track.table.decodeDuration())) {
      const UInt64 gap = static_cast<UInt64>(end) - track.table.decodeDuration();
      if (gap <= std::numeric_limits<UInt32>::max() - track.table.durations().back().value) {
        track.table.ExtendLastDuration(static_cast<UInt32>(gap));
      }
    }
    track.mediaDuration = std::max<UInt64>(track.mediaDuration, track.table.decodeDuration());
    if (!track.edits.empty() && track.edits.back().trackDuration == 0 && track.edits.back().mediaTime >= 0 &&
        end > track.edits.back().mediaTime) {
      EditInfo& e = track.edits.back();
      e.trackDuration = ScaleUp(static_cast<UInt64>(end - e.mediaTime), movie->timeScale, track.mediaTimeScale);
    }
    UInt64 trackDuration = 0;
    for (const EditInfo& e : track.edits) trackDuration += e.trackDuration;
    if (track.edits.empty()) {
      trackDuration = ScaleUp(track.table.decodeDuration(), movie->timeScale, track.mediaTimeScale);
    }
    track.duration = std::max(track.duration, trackDuration);
    track.constantSampleSize = track.table.allSameSize() ? track.table.constantSize() : 0;
    track.chunkCount = static_cast<UInt32>(track.table.chunks().size());
    movieDuration = std::max(movieDuration, track.duration);
  }
  movie->duration = movieDuration;
  return noErr;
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

bool KnownTopLevelType(OSType type) {
  switch (type) {
    case FOUR_CHAR_CODE("ftyp"):
    case FOUR_CHAR_CODE("styp"):
    case FOUR_CHAR_CODE("wide"):
    case FOUR_CHAR_CODE("free"):
    case FOUR_CHAR_CODE("skip"):
    case FOUR_CHAR_CODE("junk"):
    case FOUR_CHAR_CODE("pnot"):
    case FOUR_CHAR_CODE("mdat"):
    case FOUR_CHAR_CODE("moov"):
    case FOUR_CHAR_CODE("moof"):
    case FOUR_CHAR_CODE("mfra"):
    case FOUR_CHAR_CODE("sidx"):
    case FOUR_CHAR_CODE("ssix"):
    case FOUR_CHAR_CODE("prft"):
    case FOUR_CHAR_CODE("emsg"):
    case FOUR_CHAR_CODE("meta"):
    case FOUR_CHAR_CODE("uuid"):
    case FOUR_CHAR_CODE("pdin"):
      return true;
    default:
      return false;
  }
}

// Whether a whole movie fragment ('moof' with its 'mfhd', inside the stream) starts at or
// after from.
bool WholeFragmentAfter(ByteStream& stream, UInt64 from, UInt64 size) {
  std::vector<UInt8> block(std::size_t(1) << 20);
  for (UInt64 start = from; start + 8 <= size;) {
    const auto n = static_cast<std::size_t>(std::min<UInt64>(block.size(), size - start));
    if (stream.Seek(start) != noErr || stream.Read(block.data(), n) != noErr) return false;
    for (std::size_t i = 4; i + 4 <= n; ++i) {
      if (LoadU32(block.data() + i) != FOUR_CHAR_CODE("moof")) continue;
      AtomNode header;
      std::vector<AtomNode> tree;
      if (ReadAtomHeader(stream, start + i - 4, size, true, &header) == noErr &&
          ReadAtomTree(stream, start + i - 4, start + i - 4 + header.size, &tree) == noErr && tree.size() == 1 &&
          tree[0].Child(FOUR_CHAR_CODE("mfhd")) != nullptr) {
        return true;
      }
    }
    if (n < block.size()) break;
    start += n - 8;
  }
  return false;
}

}  // namespace

OSErr ReadMovie(ByteStream& stream, MovieInfo* movie, bool expandSamples) {
  *movie = MovieInfo();
  UInt64 size = 0;
  if (OSErr err = stream.GetSize(&size); err != noErr) return err;
  // The top level atom by atom: once a 'moov' that announces fragments has been read, an
  // atom that ends past the stream or is broken inside is the end of a cut recording, and
  // everything from it on is ignored.
  bool fragmented = false;
  for (UInt64 at = 0; at < size;) {
    AtomNode header;
    OSErr err = ReadAtomHeader(stream, at, size, true, &header);
    if (err == noErr) {
      std::vector<AtomNode> one;
      err = ReadAtomTree(stream, at, at + header.size, &one);
      if (err == noErr || !fragmented) {
        for (AtomNode& atom : one) movie->atoms.push_back(std::move(atom));
      }
    }
    if (err != noErr) {
      // A broken atom is the cut end of a recording only when no whole fragment follows it;
      // one that does is damage in the middle, and reading on without the fragments between
      // would lose their samples unseen.
      if (fragmented && err == badPublicMovieAtom && !WholeFragmentAfter(stream, at + 8, size)) break;
      return err;
    }
    const AtomNode& atom = movie->atoms.back();
    // Between the fragments of a recording, an atom of no known kind is a damaged fragment.
    if (fragmented && !KnownTopLevelType(atom.type) && WholeFragmentAfter(stream, at + header.size, size)) {
      return badPublicMovieAtom;
    }
    if (atom.type == FOUR_CHAR_CODE("moov") && atom.Child(FOUR_CHAR_CODE("mvex"))) fragmented = true;
    at += header.size;
  }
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
  }
  if (OSErr err = ReadFragments(r, *moov, movie->atoms, movie); err != noErr) return err;
  for (TrackInfo& track : movie->tracks) {
    if (OSErr err = CheckEdits(track); err != noErr) return err;
    if (expandSamples) track.samples = ExpandSamples(track);
  }
  if (const AtomNode* udta = moov->Child(FOUR_CHAR_CODE("udta"))) ParseUserDataTexts(r, *udta, movie);
  return noErr;
}

}  // namespace quorvel::movie
