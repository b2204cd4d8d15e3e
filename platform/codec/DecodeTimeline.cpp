// Decode times, decode durations and display offsets of a pass's frames.
#include "DecodeTimeline.h"

#include <algorithm>
#include <utility>

namespace quorvel::codec {

void DecodeTimeline::ResetPass() {
  origin_ = 0;
  submitted_ = false;
  maxEnd_ = 0;
  hasBase_ = false;
  base_ = lastDecode_ = runsEnd_ = 0;
  runFirstOutput_ = true;
  held_.clear();
  latest_ = 0;
}

void DecodeTimeline::Submit(TimeValue64 displayTime, TimeValue64 displayDuration) {
  if (!submitted_) {
    submitted_ = true;
    origin_ = displayTime;
  }
  maxEnd_ = std::max<SInt64>(maxEnd_, displayTime - origin_ + displayDuration);
}

void DecodeTimeline::Place(AccessUnit&& unit, ImageDescriptionHandle description, std::vector<TimedFrame>* ready) {
  SInt64 decode = 0;
  if (!hasBase_) {
    hasBase_ = true;
    base_ = unit.dts;
  } else {
    // The movie lays samples end to end, so a run's first frame starts exactly where the
    // previous run's last frame ended.
    decode = runFirstOutput_ ? runsEnd_ : std::max<SInt64>(unit.dts - base_, lastDecode_ + 1);
  }
  runFirstOutput_ = false;
  const SInt64 display = unit.pts - base_;  // display time on the decode timeline
  TimedFrame incoming;
  // D <= display holds by construction; should it ever fail, decode order wins and the
  // frame shows late rather than out of order.
  incoming.offset = std::max<SInt64>(display - decode, 0);
  incoming.decode = decode;
  incoming.displayTime = origin_ + unit.pts;
  incoming.description = description;
  incoming.unit = std::move(unit);
  lastDecode_ = decode;

  if (!held_.empty()) held_.back().decodeDuration = decode - held_.back().decode;
  const bool latest = held_.empty() || incoming.unit.pts > latestPts_;
  if (latest) latestPts_ = incoming.unit.pts;
  held_.push_back(std::move(incoming));
  if (latest) latest_ = held_.size() - 1;
  // The frame before the latest displayed one keeps its place too: its decode duration
  // shrinks should the latest displayed frame have to move earlier.
  while (latest_ > 1) {
    ready->push_back(std::move(held_.front()));
    held_.pop_front();
    --latest_;
  }
}

void DecodeTimeline::EndRun(std::vector<TimedFrame>* ready) {
  runFirstOutput_ = true;
  if (held_.empty()) return;
  auto shownAt = [](const TimedFrame& f) { return f.decode + f.offset; };
  TimedFrame& last = held_[latest_];
  const SInt64 own = std::max<SInt64>(last.unit.displayDuration, 1);
  if (latest_ + 1 < held_.size()) {
    // Frames decoded after the latest displayed one start at D(L) + its own duration; D(L)
    // moves earlier as far as their display times require, never to or before the frame
    // decoded before it (nor at all when that one is already out). Should that not suffice,
    // the layout stays as x264 gave it.
    SInt64 decode = last.decode;
    for (std::size_t j = latest_ + 1; j < held_.size(); ++j) {
      decode = std::min<SInt64>(decode, shownAt(held_[j]) - own - static_cast<SInt64>(j - latest_ - 1));
    }
    const SInt64 lowest = latest_ > 0 ? held_[latest_ - 1].decode + 1 : last.decode;
    if (decode >= lowest) {
      std::vector<SInt64> shown;
      for (const TimedFrame& f : held_) shown.push_back(shownAt(f));
      last.decode = decode;
      SInt64 previous = decode + own;
      held_[latest_ + 1].decode = previous;
      for (std::size_t j = latest_ + 2; j < held_.size(); ++j) {
        previous = held_[j].decode = std::max<SInt64>(held_[j].decode, previous + 1);
      }
      for (std::size_t j = 0; j < held_.size(); ++j) {
        held_[j].offset = shown[j] - held_[j].decode;
        if (j + 1 < held_.size()) held_[j].decodeDuration = held_[j + 1].decode - held_[j].decode;
      }
    }
  }
  // The run's last decoded frame lasts its own display duration; the movie extends the last
  // sample's decode duration to the display end (which covers the reorder delay) itself.
  TimedFrame& end = held_.back();
  const SInt64 duration = std::max<SInt64>(std::min<SInt64>(end.unit.displayDuration, maxEnd_ - base_ - end.decode), 1);
  runsEnd_ = end.decode + duration;
  end.decodeDuration = duration;
  for (TimedFrame& f : held_) ready->push_back(std::move(f));
  held_.clear();
  latest_ = 0;
}

}  // namespace quorvel::codec
