// Movie fragments: 'mvex' with its 'trex' defaults, and each 'moof' with its 'traf', 'tfhd',
// 'tfdt' and 'trun', appended to the tracks of the 'moov' before them.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "MovieReaderParts.h"

namespace quorvel::movie {
namespace {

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

// Whether [at, at + size) lies inside one of the media data spans (sorted by start).
bool InsideMediaData(const std::vector<std::pair<UInt64, UInt64>>& spans, UInt64 at, UInt64 size) {
  auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(at, std::numeric_limits<UInt64>::max()));
  if (it == spans.begin()) return false;
  --it;
  return at >= it->first && size <= it->second - at;
}

// One 'moof': every 'traf' of a known track becomes a FragmentRun. outside is set when a
// sample lies past the end of the stream (a cut file), which is invalidSampleTable unless
// the caller ignores the fragment.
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
#if defined(__SIZEOF_INT128__)
UInt64 ScaleUp(UInt64 value, UInt64 numer, UInt64 denom) {
  const unsigned __int128 scaled = (static_cast<unsigned __int128>(value) * numer + denom - 1) / denom;
  return scaled > std::numeric_limits<UInt64>::max() ? std::numeric_limits<UInt64>::max() : static_cast<UInt64>(scaled);
}
#else
// 32-bit targets have no 128-bit integer: the product is kept as two 64-bit halves and
// divided one bit at a time (a result that needs more than 64 bits is the largest value).
UInt64 ScaleUp(UInt64 value, UInt64 numer, UInt64 denom) {
  const UInt64 mask = 0xFFFFFFFFu;
  const UInt64 ll = (value & mask) * (numer & mask);
  const UInt64 lh = (value & mask) * (numer >> 32);
  const UInt64 hl = (value >> 32) * (numer & mask);
  const UInt64 hh = (value >> 32) * (numer >> 32);
  const UInt64 middle = (ll >> 32) + (lh & mask) + (hl & mask);
  UInt64 high = hh + (lh >> 32) + (hl >> 32) + (middle >> 32);
  UInt64 low = (middle << 32) | (ll & mask);
  const UInt64 before = low;
  low += denom - 1;
  if (low < before) ++high;
  if (high >= denom) return std::numeric_limits<UInt64>::max();
  // high < denom: each step keeps the remainder below denom and shifts one quotient bit in.
  UInt64 quotient = 0;
  for (int bit = 63; bit >= 0; --bit) {
    const bool carry = (high >> 63) != 0;
    high = (high << 1) | (low >> 63);
    low <<= 1;
    quotient <<= 1;
    if (carry || high >= denom) {
      high -= denom;
      quotient |= 1;
    }
  }
  return quotient;
}
#endif

// The end of the track's last displayed sample, in media units.
SInt64 DisplayEnd(const TrackInfo& track) {
  if (!track.table.anyDisplayOffset()) return static_cast<SInt64>(track.table.decodeDuration());
  SInt64 end = 0;
  SampleTable::Cursor cursor(track.table);
  SampleRef s;
  while (cursor.Next(&s)) end = std::max(end, static_cast<SInt64>(s.decodeTime) + s.displayOffset + s.duration);
  return end;
}

}  // namespace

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

}  // namespace quorvel::movie
