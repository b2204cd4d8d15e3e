// The sample tables of one media, kept compact while a recording grows: sizes in one
// array (or one value while all samples are equal), durations and display offsets as runs,
// sync samples as a list only once a non-sync sample has appeared, dependency bytes only once
// a droppable sample has appeared, and one record per chunk. No per-sample objects.
#pragma once

#include <vector>

#include "platform/MacTypes.h"

namespace quorvel::movie {

struct SampleRun {
  UInt32 count;
  UInt32 value;  // a duration, or a display offset stored as its 32-bit two's complement
};

struct Chunk {
  UInt64 offset;  // absolute file position
  UInt64 bytes;
  UInt32 sampleCount;
  UInt32 descriptionIndex;  // 1-based
};

struct NewSample {
  UInt64 offset;
  UInt32 size;
  UInt32 duration;
  SInt32 displayOffset;
  bool sync;
  bool droppable;
  UInt32 descriptionIndex;
};

// One sample as a copy or a dump needs it, in decode order.
struct SampleRef {
  UInt64 offset = 0;
  UInt64 decodeTime = 0;
  UInt32 size = 0;
  UInt32 duration = 0;
  SInt32 displayOffset = 0;
  UInt32 descriptionIndex = 0;  // 1-based
  bool sync = true;
};

class SampleTable {
 public:
  // The tables of a movie file, already checked against each other: count samples, their
  // sizes (sizes empty: all constantSize bytes), runs that cover exactly count samples,
  // ascending sync numbers (allSync: no list), one dependency byte per sample or none, and
  // the chunks that hold the samples in order.
  struct Parts {
    UInt32 count = 0;
    UInt32 constantSize = 0;
    std::vector<UInt32> sizes;
    std::vector<SampleRun> durations;
    std::vector<SampleRun> displayOffsets;
    bool allSync = true;
    std::vector<UInt32> syncSamples;
    std::vector<UInt8> dependencies;
    std::vector<Chunk> chunks;
  };
  static SampleTable Assemble(Parts parts);

  // Walks the samples in decode order; each step costs the same whatever the table's size.
  class Cursor {
   public:
    explicit Cursor(const SampleTable& table) : table_(table) {}
    // The next sample, false after the last.
    bool Next(SampleRef* sample);

   private:
    const SampleTable& table_;
    UInt32 index_ = 0;
    std::size_t chunk_ = 0;
    UInt32 inChunk_ = 0;
    UInt64 position_ = 0;
    UInt64 decodeTime_ = 0;
    std::size_t durationRun_ = 0;
    UInt32 durationUsed_ = 0;
    std::size_t offsetRun_ = 0;
    UInt32 offsetUsed_ = 0;
    std::size_t syncAt_ = 0;
  };

  // Samples that continue the last chunk in the file join it up to this many bytes; FFmpeg
  // caps its chunks the same way, which keeps players' reads moderate.
  static constexpr UInt64 kMaxChunkBytes = UInt64(1) << 20;

  void Append(const NewSample& sample);
  // Appends count sync samples of size bytes each, contiguous from offset, all lasting
  // duration, with no display offset: a run of uncompressed sound frames, in one step.
  void AppendRun(UInt64 offset, UInt32 size, UInt32 duration, UInt32 count, UInt32 descriptionIndex);
  // Replaces where the samples lie: the chunks must hold the same samples in the same order.
  void SetChunks(std::vector<Chunk> chunks) { chunks_ = std::move(chunks); }
  // Lengthens the last sample's duration (decode order) by extra units.
  void ExtendLastDuration(UInt32 extra);
  // Replaces every sample's duration and display offset (decode order, one each per
  // sample), as a change of time scale needs; false, with nothing changed, when the counts
  // differ.
  bool ReplaceTimes(const std::vector<UInt32>& durations, const std::vector<SInt32>& displayOffsets);

  UInt32 count() const { return count_; }
  UInt64 decodeDuration() const { return decodeDuration_; }
  bool allSameSize() const { return sizes_.empty(); }
  UInt32 constantSize() const { return constantSize_; }
  UInt32 SizeOf(UInt32 index) const { return sizes_.empty() ? constantSize_ : sizes_[index]; }
  const std::vector<SampleRun>& durations() const { return durations_; }
  const std::vector<SampleRun>& displayOffsets() const { return displayOffsets_; }
  bool anyDisplayOffset() const { return anyDisplayOffset_; }
  bool allSync() const { return allSync_; }
  const std::vector<UInt32>& syncSamples() const { return syncSamples_; }  // 1-based
  // One 'sdtp' byte per sample, empty when no sample was droppable.
  const std::vector<UInt8>& dependencies() const { return dependencies_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }

 private:
  static void AppendRun(std::vector<SampleRun>* runs, UInt32 value);
  static UInt8 DependencyByte(bool sync, bool droppable);

  UInt32 count_ = 0;
  UInt64 decodeDuration_ = 0;
  UInt32 constantSize_ = 0;
  std::vector<UInt32> sizes_;
  std::vector<SampleRun> durations_;
  std::vector<SampleRun> displayOffsets_;
  bool anyDisplayOffset_ = false;
  bool allSync_ = true;
  std::vector<UInt32> syncSamples_;
  std::vector<UInt8> dependencies_;
  std::vector<Chunk> chunks_;
};

}  // namespace quorvel::movie
