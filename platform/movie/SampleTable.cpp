#include "SampleTable.h"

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
    sizes_.assign(count_, constantSize_);
  }
  if (!sizes_.empty()) sizes_.push_back(s.size);

  AppendRun(&durations_, s.duration);
  AppendRun(&displayOffsets_, static_cast<UInt32>(s.displayOffset));
  if (s.displayOffset != 0) anyDisplayOffset_ = true;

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

}  // namespace quorvel::movie
