/*
 * Keeps the samples of a media in compact tables and reads them back one at a time. Times are held
 * as runs of equal values, while sizes, sync numbers and dependency bytes stay empty until a
 * sample breaks the common case, at which point the entries for the earlier samples are filled in.
 * Samples come in singly, as runs of like samples, or as ready tables through Assemble. Both ways
 * of appending number the new samples from the old count_ and raise it last; a Cursor walks the
 * tables in step.
 */
#include "SampleTable.h"

#include <algorithm>

namespace quorvel::movie {

void SampleTable::AppendRun(std::vector<SampleRun>* runs, UInt32 value) {
  if (!runs->empty() && runs->back().value == value) {
    ++runs->back().count;
  } else {
    runs->push_back({1, value});
  }
}

// 'sdtp' byte: depends_on 2 for a sample that needs no other (sync), 1 otherwise;
// is_depended_on 2 for a sample no other needs (droppable).
UInt8 SampleTable::DependencyByte(bool sync, bool droppable) {
  return static_cast<UInt8>((sync ? 0x20 : 0x10) | (droppable ? 0x08 : 0x00));
}

void SampleTable::Append(const NewSample& s) {
  UInt32 number = count_ + 1;  // 1-based, as the tables count

  if (count_ == 0) {
    constantSize_ = s.size;
  } else if (sizes_.empty() && s.size != constantSize_) {
    // With sizes 10, 10, 12, constantSize_ served the first two; the list now becomes 10, 10
    // before 12 is pushed.
    sizes_.assign(count_, constantSize_);
  }
  if (!sizes_.empty()) sizes_.push_back(s.size);

  AppendRun(&durations_, s.duration);
  // A negative offset is kept as its 32-bit pattern and cast back in Cursor::Next.
  AppendRun(&displayOffsets_, static_cast<UInt32>(s.displayOffset));
  if (s.displayOffset != 0) anyDisplayOffset_ = true;

  // While allSync_ holds, the list is empty and stands for every sample. If sample 4 is the first
  // that is not sync, 1, 2 and 3 are written out and 4 is left off.
  if (allSync_ && !s.sync) {
    allSync_ = false;
    syncSamples_.reserve(count_);
    for (UInt32 i = 1; i < number; ++i) syncSamples_.push_back(i);
  }
  if (!allSync_ && s.sync) syncSamples_.push_back(number);

  if (dependencies_.empty() && s.droppable) {
    // Rebuild the bytes of the samples so far from their sync state; none was droppable.
    dependencies_.reserve(count_ + 1);
    std::size_t next = 0;
    for (UInt32 i = 1; i < number; ++i) {
      bool sync = allSync_;
      if (!allSync_) {
        while (next < syncSamples_.size() && syncSamples_[next] < i) ++next;
        sync = next < syncSamples_.size() && syncSamples_[next] == i;
      }
      dependencies_.push_back(DependencyByte(sync, false));
    }
  }
  if (!dependencies_.empty()) dependencies_.push_back(DependencyByte(s.sync, s.droppable));

  // A sample joins the last chunk only if its bytes follow directly and its description is the
  // same; one larger than kMaxChunkBytes still gets a chunk of its own.
  Chunk* last = chunks_.empty() ? nullptr : &chunks_.back();
  if (last && last->offset + last->bytes == s.offset && last->descriptionIndex == s.descriptionIndex &&
      last->bytes + s.size <= kMaxChunkBytes) {
    last->bytes += s.size;
    ++last->sampleCount;
  } else {
    chunks_.push_back({s.offset, s.size, 1, s.descriptionIndex});
  }

  decodeDuration_ += s.duration;
  count_ = number;
}

// Adds count samples of one size and duration that lie back to back from offset. They are taken as
// sync, not droppable and without display offset.
void SampleTable::AppendRun(UInt64 offset, UInt32 size, UInt32 duration, UInt32 count, UInt32 descriptionIndex) {
  if (count == 0) return;
  if (count_ == 0) constantSize_ = size;
  if (sizes_.empty() && size != constantSize_) sizes_.assign(count_, constantSize_);
  if (!sizes_.empty()) sizes_.insert(sizes_.end(), count, size);
  if (!durations_.empty() && durations_.back().value == duration) {
    durations_.back().count += count;
  } else {
    durations_.push_back({count, duration});
  }
  if (!displayOffsets_.empty() && displayOffsets_.back().value == 0) {
    displayOffsets_.back().count += count;
  } else {
    displayOffsets_.push_back({count, 0});
  }
  if (!allSync_) {
    for (UInt32 i = 1; i <= count; ++i) syncSamples_.push_back(count_ + i);
  }
  if (!dependencies_.empty()) dependencies_.insert(dependencies_.end(), count, DependencyByte(true, false));

  // Chunks stay within kMaxChunkBytes (at least one sample each).
  const UInt32 perChunk = static_cast<UInt32>(std::max<UInt64>(1, kMaxChunkBytes / std::max<UInt32>(size, 1)));
  UInt32 left = count;
  UInt64 at = offset;
  Chunk* last = chunks_.empty() ? nullptr : &chunks_.back();
  if (last && last->offset + last->bytes == at && last->descriptionIndex == descriptionIndex &&
      last->sampleCount < perChunk && last->bytes + size <= kMaxChunkBytes) {
    UInt32 join = std::min(left, perChunk - last->sampleCount);
    last->bytes += UInt64(join) * size;
    last->sampleCount += join;
    left -= join;
    at += UInt64(join) * size;
  }
  // Full chunks first, then the rest: 10 samples at 4 per chunk give 4, 4 and 2.
  while (left > 0) {
    UInt32 n = std::min(left, perChunk);
    chunks_.push_back({at, UInt64(n) * size, n, descriptionIndex});
    at += UInt64(n) * size;
    left -= n;
  }
  decodeDuration_ += UInt64(duration) * count;
  count_ += count;
}

// Takes the parts as they are, without comparing them with count; only the decode duration and the
// display offset flag are worked out anew.
SampleTable SampleTable::Assemble(Parts parts) {
  SampleTable t;
  t.count_ = parts.count;
  t.constantSize_ = parts.constantSize;
  t.sizes_ = std::move(parts.sizes);
  t.durations_ = std::move(parts.durations);
  t.displayOffsets_ = std::move(parts.displayOffsets);
  // An empty list means that no sample is shifted. It becomes one run of 0, so that runs appended
  // later line up with their own samples.
  if (t.displayOffsets_.empty() && t.count_ > 0) t.displayOffsets_.push_back({t.count_, 0});
  for (const SampleRun& run : t.displayOffsets_) {
    if (run.value != 0) t.anyDisplayOffset_ = true;
  }
  for (const SampleRun& run : t.durations_) t.decodeDuration_ += UInt64(run.count) * run.value;
  t.allSync_ = parts.allSync;
  t.syncSamples_ = std::move(parts.syncSamples);
  t.dependencies_ = std::move(parts.dependencies);
  t.chunks_ = std::move(parts.chunks);
  return t;
}

bool SampleTable::Cursor::Next(SampleRef* s) {
  const SampleTable& t = table_;
  if (index_ >= t.count_) return false;
  // A loop rather than a single step, so that chunks with no samples are passed over.
  while (chunk_ < t.chunks_.size() && inChunk_ == t.chunks_[chunk_].sampleCount) {
    ++chunk_;
    inChunk_ = 0;
  }
  if (chunk_ == t.chunks_.size()) return false;
  const Chunk& c = t.chunks_[chunk_];
  if (inChunk_ == 0) position_ = c.offset;
  while (durationRun_ < t.durations_.size() && durationUsed_ == t.durations_[durationRun_].count) {
    ++durationRun_;
    durationUsed_ = 0;
  }
  while (offsetRun_ < t.displayOffsets_.size() && offsetUsed_ == t.displayOffsets_[offsetRun_].count) {
    ++offsetRun_;
    offsetUsed_ = 0;
  }
  const UInt32 number = index_ + 1;
  s->offset = position_;
  s->size = t.SizeOf(index_);
  s->decodeTime = decodeTime_;
  s->duration = durationRun_ < t.durations_.size() ? t.durations_[durationRun_].value : 0;
  s->displayOffset =
      offsetRun_ < t.displayOffsets_.size() ? static_cast<SInt32>(t.displayOffsets_[offsetRun_].value) : 0;
  s->descriptionIndex = c.descriptionIndex;
  if (t.allSync_) {
    s->sync = true;
  } else {
    while (syncAt_ < t.syncSamples_.size() && t.syncSamples_[syncAt_] < number) ++syncAt_;
    s->sync = syncAt_ < t.syncSamples_.size() && t.syncSamples_[syncAt_] == number;
  }
  ++durationUsed_;
  ++offsetUsed_;
  ++inChunk_;
  ++index_;
  position_ += s->size;
  decodeTime_ += s->duration;
  return true;
}

// The last sample is split off if it shares its run: five of 100 extended by 20 become four of 100
// and one of 120. The caller has to make sure that the sum fits in 32 bits.
void SampleTable::ExtendLastDuration(UInt32 extra) {
  if (count_ == 0 || extra == 0) return;
  SampleRun& last = durations_.back();
  UInt32 lengthened = last.value + extra;
  if (last.count == 1) {
    last.value = lengthened;
  } else {
    --last.count;
    durations_.push_back({1, lengthened});
  }
  decodeDuration_ += extra;
}

bool SampleTable::ReplaceTimes(const std::vector<UInt32>& durations, const std::vector<SInt32>& displayOffsets) {
  // Both lists need one entry per sample; otherwise nothing is changed.
  if (durations.size() != count_ || displayOffsets.size() != count_) return false;
  durations_.clear();
  displayOffsets_.clear();
  anyDisplayOffset_ = false;
  decodeDuration_ = 0;
  for (UInt32 i = 0; i < count_; ++i) {
    AppendRun(&durations_, durations[i]);
    AppendRun(&displayOffsets_, static_cast<UInt32>(displayOffsets[i]));
    anyDisplayOffset_ = anyDisplayOffset_ || displayOffsets[i] != 0;
    decodeDuration_ += durations[i];
  }
  return true;
}

}  // namespace quorvel::movie
