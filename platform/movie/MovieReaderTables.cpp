// The sample tables of 'stbl': sizes, times, composition offsets, sync samples, dependencies,
// chunks and their offsets.
#include <algorithm>

#include "MovieReaderParts.h"

namespace quorvel::movie {
namespace {

// One entry of 'stts' or 'ctts': count samples in a row share the same value.
struct Run {
  UInt32 count;
  UInt32 value;
};

// Serves both 'stts' and 'ctts', whose entries are 8 bytes each. The count is checked against the
// bytes left before the resize, so a false count allocates nothing and the loop needs no check of
// its own: with 16 bytes left, a count of 2 passes and 3 is refused.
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
    // An empty run would otherwise go out as a run of no samples and keep equal neighbours from
    // merging.
    if (run.count == 0) continue;
    // The last run is cut to what is still needed. For 7 samples, runs of 3 at 100, 2 at 100 and
    // 10 at 200 come out as 5 at 100 and 2 at 200.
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

}  // namespace

// Needs track->selfContained and the media type to be set beforehand. On failure the fields filled
// so far stay in the track, but its table is not assigned.
OSErr ParseSampleTable(const Reader& r, const AtomNode& stbl, TrackInfo* track) {
  // Comes first because the 'stsc' check below compares description numbers with
  // track->descriptions.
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
  // With a constant size no list of sizes bounds the count, so the stream's size does. The product
  // is taken in 64 bits, where two 32-bit factors cannot overflow.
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
    // When both atoms are present the 64-bit offsets win and 'stco' is not read.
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
    // A braced list is evaluated left to right, so the three reads keep the file's field order.
    run = {stsc.U32(), stsc.U32(), stsc.U32()};
    // Chunk numbers start at 1 and must strictly rise. Together with the upper bound this keeps
    // every chunk - 1 below a valid index into chunkOffsets.
    bool rises = i == 0 ? run.first == 1 : run.first > chunkRuns[i - 1].first;
    if (!rises || run.first > chunkOffsets.size() || run.samplesPerChunk == 0 || run.description == 0 ||
        run.description > track->descriptions.size()) {
      return invalidSampleTable;
    }
  }

  // Samples: placed chunk by chunk; stops when either the chunks or the sizes run out.
  UInt32 placed = 0;
  // A run reaches up to the chunk before the next run's first, and the last run to the final
  // chunk. With 11 samples, 5 chunks and runs of 4 per chunk from chunk 1 and 2 per chunk from
  // chunk 3, the chunks get 4, 4, 2 and 1 samples; chunk 5 gets no record.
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
      // Position is tested first so that the subtraction cannot wrap. In a stream of 1000 bytes, a
      // chunk of 200 at 900 is refused, as only 100 remain.
      if (track->selfContained && (position > r.streamSize || bytes > r.streamSize - position)) {
        return invalidSampleTable;
      }
      parts.chunks.push_back({position, bytes, n, chunkRuns[i].description});
      placed += n;
    }
  }
  // Samples that no chunk holds are dropped here, and from now on placed, not sampleCount, is the
  // length the other tables must cover.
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
    // The version is kept on the track because the offsets are stored as raw 32-bit values, with
    // no sign applied here.
    if (OSErr err = ParseRuns(r, *ctts, &offsets, &track->compositionOffsetVersion); err != noErr) return err;
    track->hasCompositionOffsets = true;
    if (!RunsForCount(offsets, placed, &parts.displayOffsets)) return invalidSampleTable;
  }
  if (const AtomNode* stss = stbl.Child(FOUR_CHAR_CODE("stss"))) {
    std::vector<UInt32> syncNumbers;
    if (OSErr err = ParseU32List(r, *stss, &syncNumbers); err != noErr) return err;
    track->hasSyncTable = true;
    // Cleared even when the list is empty: a table naming no sync samples is not the same as
    // having no table.
    parts.allSync = false;
    UInt32 previous = 0;
    for (UInt32 number : syncNumbers) {
      // Sample numbers start at 1, so starting previous at 0 refuses a zero as well as duplicates
      // and falling numbers. The limit is sampleCount, not placed: with 10 samples declared and 8
      // placed, number 9 is valid but is not stored.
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
    // A table that is too short is no error: its bytes stay on the track, but the sample table
    // gets none of them. Surplus entries are cut off.
    if (track->dependencies.size() >= placed) {
      parts.dependencies.assign(track->dependencies.begin(), track->dependencies.begin() + placed);
    }
  }
  track->table = SampleTable::Assemble(std::move(parts));
  return noErr;
}

}  // namespace quorvel::movie
