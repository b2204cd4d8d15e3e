// InsertTrackSegment: a stretch of one track copied into a track of the movie being recorded.
// The samples' bytes are read from the file that holds them in blocks of several megabytes
// and appended to the destination movie's file as they are; nothing is decoded.
#include <algorithm>
#include <new>
#include <vector>

#include "HandleRegistry.h"
#include "MovieModel.h"
#include "platform/Movies.h"

using namespace quorvel::movie;

namespace {

constexpr std::size_t kCopyBlock = std::size_t(4) << 20;

// Consecutive samples that are alike: they enter the destination table together.
struct Group {
  UInt32 count = 0;
  UInt32 size = 0;
  UInt32 duration = 0;
  SInt32 displayOffset = 0;
  UInt32 descriptionIndex = 0;
  bool sync = true;
};

class SegmentCopier {
 public:
  SegmentCopier(const MediaRecord& source, MediaRecord* destination, MovieStorage& storage)
      : source_(source), destination_(destination), storage_(storage) {}

  // Copies the samples that play within [from, to) of the source media's decode time line;
  // *firstDecode is the source decode time of the first one copied, *base its destination
  // decode time. *copied false when no sample lies in the range.
  OSErr Copy(SInt64 from, SInt64 to, SInt64* firstDecode, SInt64* base, bool* copied) {
    *copied = false;
    SampleTable::Cursor cursor(source_.samples);
    SampleRef s;
    SampleRef previous;
    bool hasPrevious = false;
    while (cursor.Next(&s)) {
      const SInt64 begin = static_cast<SInt64>(s.decodeTime);
      const SInt64 end = begin + s.duration;
      if (begin >= to) break;
      if (end <= from && !(s.duration == 0 && begin >= from)) {
        previous = s;
        hasPrevious = true;
        continue;
      }
      if (!*copied) {
        *copied = true;
        *base = static_cast<SInt64>(destination_->samples.decodeDuration());
        // A compressed sound packet overlaps the one before it: that packet comes along so
        // that decoders have what they need at the edit's start (the edit skips it).
        const bool preroll = hasPrevious && source_.mediaType == FOUR_CHAR_CODE("soun") && previous.duration > 1;
        *firstDecode = preroll ? static_cast<SInt64>(previous.decodeTime) : begin;
        if (preroll) {
          if (OSErr err = Add(previous); err != noErr) return err;
        }
      }
      if (OSErr err = Add(s); err != noErr) return err;
    }
    return Flush();
  }

 private:
  OSErr Add(const SampleRef& s) {
    UInt32 description = 0;
    if (OSErr err = DestinationDescription(s.descriptionIndex, &description); err != noErr) return err;
    const bool contiguous = pendingBytes_ > 0 && s.offset == runStart_ + pendingBytes_;
    if (pendingBytes_ > 0 && (!contiguous || pendingBytes_ + s.size > kCopyBlock)) {
      if (OSErr err = Flush(); err != noErr) return err;
    }
    if (pendingBytes_ == 0) runStart_ = s.offset;
    pendingBytes_ += s.size;
    Group* last = groups_.empty() ? nullptr : &groups_.back();
    if (last && last->size == s.size && last->duration == s.duration && last->displayOffset == s.displayOffset &&
        last->descriptionIndex == description && last->sync == s.sync) {
      ++last->count;
    } else {
      groups_.push_back({1, s.size, s.duration, s.displayOffset, description, s.sync});
    }
    return noErr;
  }

  // Writes the pending run of source bytes and enters its samples into the table.
  OSErr Flush() {
    if (groups_.empty()) return noErr;
    UInt64 offset = 0;
    if (OSErr err = storage_.AppendSampleDataFrom(*source_.source, runStart_, pendingBytes_, &offset, &buffer_);
        err != noErr) {
      return err;
    }
    SampleTable& table = destination_->samples;
    for (const Group& g : groups_) {
      const SInt64 decode = static_cast<SInt64>(table.decodeDuration());
      NoteDisplay(destination_, decode + g.displayOffset, g.duration);
      if (g.count > 1) {
        NoteDisplay(destination_, decode + SInt64(g.count - 1) * g.duration + g.displayOffset, g.duration);
      }
      if (g.sync && g.displayOffset == 0) {
        table.AppendRun(offset, g.size, g.duration, g.count, g.descriptionIndex);
      } else {
        for (UInt32 i = 0; i < g.count; ++i) {
          table.Append(
              {offset + UInt64(i) * g.size, g.size, g.duration, g.displayOffset, g.sync, false, g.descriptionIndex});
        }
      }
      offset += UInt64(g.count) * g.size;
    }
    groups_.clear();
    pendingBytes_ = 0;
    return noErr;
  }

  OSErr DestinationDescription(UInt32 sourceIndex, UInt32* index) {
    if (sourceIndex == 0 || sourceIndex > source_.descriptions.size()) return invalidSampleDescIndex;
    if (map_.size() < source_.descriptions.size()) map_.resize(source_.descriptions.size(), 0);
    UInt32& mapped = map_[sourceIndex - 1];
    if (mapped == 0) {
      const std::vector<UInt8>& entry = source_.descriptions[sourceIndex - 1];
      auto& known = destination_->descriptions;
      auto found = std::find(known.begin(), known.end(), entry);
      if (found == known.end()) {
        known.push_back(entry);
        found = known.end() - 1;
      }
      mapped = static_cast<UInt32>(found - known.begin()) + 1;
      destination_->currentDescription = mapped;
      destination_->lastNative.clear();
    }
    *index = mapped;
    return noErr;
  }

  const MediaRecord& source_;
  MediaRecord* destination_;
  MovieStorage& storage_;
  std::vector<UInt8> buffer_;
  std::vector<Group> groups_;
  std::vector<UInt32> map_;
  UInt64 runStart_ = 0;
  std::size_t pendingBytes_ = 0;
};

OSErr InsertSegment(TrackRecord* src, TrackRecord* dst, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn) {
  if (!src->media || !dst->media) return invalidMedia;
  const MediaRecord& from = *src->media;
  MediaRecord* to = dst->media.get();
  if (from.mediaType != to->mediaType) return mediaTypesDontMatch;
  if (srcIn < 0 || srcDuration < 0 || dstIn < -1) return invalidTime;
  // Durations carry over as they are, so both media must count time alike.
  if (from.timeScale != to->timeScale) return featureUnsupported;
  if (!from.source) return couldNotResolveDataRef;
  MovieRecord& dstMovie = *dst->movie;
  if (!dstMovie.storage || dstMovie.storage->closed()) return dataNotOpenForWrite;
  if (srcDuration == 0) return noErr;

  const SInt64 srcScale = src->movie->timeScale;
  const SInt64 dstScale = dstMovie.timeScale;
  const SInt64 mediaScale = from.timeScale;
  const SInt64 mediaDuration = static_cast<SInt64>(from.samples.decodeDuration());
  const SInt64 begin = srcIn;
  const SInt64 end = SInt64(srcIn) + srcDuration;
  const UInt64 dstStart = dstIn == -1 ? dst->Duration() : static_cast<UInt64>(dstIn);

  SegmentCopier copier(from, to, *dstMovie.storage);
  SInt64 at = 0;
  for (const Edit& e : src->edits) {
    // Edits of a file may declare anything; past 2^62 units no track time makes sense.
    if (e.trackDuration > (UInt64(1) << 62) || at > (SInt64(1) << 62) || e.mediaTime > (SInt64(1) << 62)) {
      return badEditList;
    }
    const SInt64 editStart = at;
    const SInt64 editEnd = at + static_cast<SInt64>(e.trackDuration);
    at = editEnd;
    const SInt64 a = std::max(begin, editStart);
    const SInt64 b = std::min(end, editEnd);
    if (a >= b) continue;
    const UInt64 place = dstStart + static_cast<UInt64>(Rescale(a - begin, dstScale, srcScale));
    const auto length = static_cast<UInt64>(std::max<SInt64>(1, RescaleUp(b - a, dstScale, srcScale)));
    if (e.mediaTime < 0) {
      InsertEdit(dst, place, {length, -1, fixed1});
      continue;
    }
    if (e.rate != fixed1) return badEditList;
    const SInt64 mediaFrom = e.mediaTime + Rescale(a - editStart, mediaScale, srcScale);
    const SInt64 mediaTo = std::min(mediaDuration, mediaFrom + RescaleUp(b - a, mediaScale, srcScale));
    SInt64 firstDecode = 0;
    SInt64 base = 0;
    bool copied = false;
    if (OSErr err = copier.Copy(mediaFrom, mediaTo, &firstDecode, &base, &copied); err != noErr) return err;
    if (!copied) continue;
    InsertEdit(dst, place, {length, base + (mediaFrom - firstDecode), fixed1});
  }
  return noErr;
}

}  // namespace

OSErr InsertTrackSegment(Track srcTrack, Track dstTrack, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn) {
  TrackRecord* src = RecordOf(srcTrack);
  TrackRecord* dst = RecordOf(dstTrack);
  if (!src || !dst) return SetMoviesError(invalidTrack);
  try {
    return SetMoviesError(InsertSegment(src, dst, srcIn, srcDuration, dstIn));
  } catch (const std::bad_alloc&) {
    return SetMoviesError(memFullErr);
  }
}
