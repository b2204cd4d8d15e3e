// What each pass may carry, and what an analysis pass leaves for the reading passes.
#include "PassBookkeeping.h"

#include <algorithm>

namespace quorvel::codec {

bool PassBookkeeping::SupportsMultiPass(ICMCompressionPassModeFlags* firstPassModeFlags) const {
  const bool multiPass = storage_ != nullptr && !lossless_;
  if (firstPassModeFlags != nullptr) {
    constexpr ICMCompressionPassModeFlags kAnalysis =
        kICMCompressionPassMode_WriteToMultiPassStorage | kICMCompressionPassMode_NotReadyToOutputEncodedFrames;
    constexpr ICMCompressionPassModeFlags kSingle = kICMCompressionPassMode_OutputEncodedFrames;
    *firstPassModeFlags = multiPass ? kAnalysis : kSingle;
  }
  return multiPass;
}

// Every check comes before the first assignment, so a refused request leaves the previous pass's
// counts and analysis record untouched.
OSStatus PassBookkeeping::Begin(ICMCompressionPassModeFlags flags) {
  if (passActive_) return paramErr;
  const bool output = (flags & kICMCompressionPassMode_OutputEncodedFrames) != 0;
  const bool notReady = (flags & kICMCompressionPassMode_NotReadyToOutputEncodedFrames) != 0;
  const bool writes = (flags & kICMCompressionPassMode_WriteToMultiPassStorage) != 0;
  const bool reads = (flags & kICMCompressionPassMode_ReadFromMultiPassStorage) != 0;
  if (output && notReady) return paramErr;
  if (!output && !writes) return paramErr;  // a pass must leave something behind
  if ((writes || reads) && storage_ == nullptr) return paramErr;
  if (reads && (!analysis_.complete || analysis_.times.empty())) return paramErr;
  if (!passesBegun_ && frames_ > 0) return paramErr;  // frames already went out in one pass
  frames_ = 0;
  lastTime_ = 0;
  runIndex_ = 0;
  passesBegun_ = true;
  passActive_ = true;
  flags_ = flags;
  // Only a pure analysis pass starts a new record. A pass that both reads and writes keeps the old
  // one, because its frames are still matched against those times and runs.
  if (writes && !reads) analysis_ = AnalysisRecord{};
  return noErr;
}

// flags_ keeps its value after the pass, so Reads() and Writes() alone do not show that a pass is
// running; passActive_ does.
void PassBookkeeping::End() {
  if (analysing()) analysis_.complete = true;
  passActive_ = false;
  lastFlags_ = flags_;
}

// Nothing is computed between passes: after an analysis pass the next pass reads the
// statistics and outputs the frames; after a pass that output frames none is needed.
ICMCompressionPassModeFlags PassBookkeeping::NextPass() const {
  ICMCompressionPassModeFlags next = 0;
  if (!passesBegun_) {
    SupportsMultiPass(&next);
  } else if ((lastFlags_ & kICMCompressionPassMode_OutputEncodedFrames) == 0) {
    next = kICMCompressionPassMode_ReadFromMultiPassStorage | kICMCompressionPassMode_OutputEncodedFrames;
  }
  return next;
}

OSStatus PassBookkeeping::CheckFrame(TimeValue64 displayTime) const {
  if (passesBegun_ && !passActive_) return paramErr;
  // Times must strictly increase within a pass. The first frame has no predecessor, so lastTime_
  // is ignored for it.
  if (frames_ > 0 && displayTime <= lastTime_) return paramErr;
  if (Reads() && passActive_) {
    // The count is tested first to keep the index in range: a reading pass may not carry more
    // frames than the analysis did.
    if (frames_ >= analysis_.times.size() || analysis_.times[frames_] != displayTime) return paramErr;
  }
  return noErr;
}

// With recorded runs at frames 0 to 99 and 100 to 149, index 120 selects k = 1 and sets runLimit_
// to 150. Since 120 is not that run's first frame, the run gets a target bit rate but no
// statistics.
RunSettings PassBookkeeping::SettingsForRun(std::size_t index, const EncoderPlan& plan, TimeScale timeScale) {
  RunSettings run;
  runLimit_ = SIZE_MAX;
  if (Reads()) {
    // The analysis run this frame belongs to; its statistics are read only from its start.
    std::size_t k = 0;
    while (k + 1 < analysis_.runs.size() && analysis_.runs[k + 1].first <= index) ++k;
    const RecordedRun& r = analysis_.runs[k];
    runLimit_ = r.first + r.count;
    if (plan.averageKbit > 0) {
      run.targetKbit = plan.averageKbit;
    } else {
      // A span of at least one unit avoids dividing by zero. For example, 3000000 bytes over 1200
      // units at time scale 600 is 2 seconds, giving 12000 kbit/s.
      double seconds = static_cast<double>(std::max<TimeValue64>(r.end - r.start, 1)) / timeScale;
      run.targetKbit = KbitFromBytesPerSecond(static_cast<SInt64>(r.bytes / seconds));
    }
    if (r.first == index) {
      statsIn_ = storage_->StatsPath(k);
      run.readStats = true;
      run.statsIn = statsIn_.c_str();
      run.frameTotal = static_cast<int>(std::min<std::size_t>(r.count, 1 << 30));
      if (Writes()) {
        statsOut_ = statsIn_;
        run.writeStats = true;
        run.statsOut = statsOut_.c_str();
      }
    }
  } else if (Writes()) {
    // runIndex_ must match the run's position in analysis_.runs, since reading passes find the
    // file by that position. FinishRun advances both together.
    statsOut_ = storage_->StatsPath(runIndex_);
    run.writeStats = true;
    run.statsOut = statsOut_.c_str();
    run.fastFirstPass = !Output();
  }
  runFirst_ = index;
  runBytes_ = 0;
  runStart_ = runEnd_ = 0;
  return run;
}

// Relies on SettingsForRun having set runFirst_, and compares it before frames_ advances.
void PassBookkeeping::Accept(TimeValue64 displayTime, TimeValue64 displayDuration) {
  if (frames_ == runFirst_) runStart_ = displayTime;
  runEnd_ = std::max(runEnd_, displayTime + displayDuration);
  ++frames_;
  lastTime_ = displayTime;
  if (analysing()) analysis_.times.push_back(displayTime);
}

void PassBookkeeping::FinishRun() {
  if (analysing()) {
    RecordedRun r;
    r.first = runFirst_;
    r.count = frames_ - runFirst_;
    r.bytes = runBytes_;
    r.start = runStart_;
    r.end = runEnd_;
    analysis_.runs.push_back(r);
  }
  // The encoder must already be closed here, because its files get their final names only then.
  if (Writes() && storage_ != nullptr) storage_->RestrictFiles();
  ++runIndex_;
}

}  // namespace quorvel::codec
