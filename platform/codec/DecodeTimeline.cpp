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
  heldValid_ = false;
}

void DecodeTimeline::Submit(TimeValue64 displayTime, TimeValue64 displayDuration) {
  if (!submitted_) {
    submitted_ = true;
    origin_ = displayTime;
  }
  maxEnd_ = std::max<SInt64>(maxEnd_, displayTime - origin_ + displayDuration);
}

bool DecodeTimeline::Place(AccessUnit&& unit, ImageDescriptionHandle description, TimedFrame* ready) {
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

  const bool completed = heldValid_;
  if (completed) {
    held_.decodeDuration = decode - held_.decode;
    *ready = std::move(held_);
  }
  held_ = std::move(incoming);
  heldValid_ = true;
  return completed;
}

bool DecodeTimeline::EndRun(TimedFrame* ready) {
  runFirstOutput_ = true;
  if (!heldValid_) return false;
  // The run's last frame lasts its own display duration; the movie extends the last
  // sample's decode duration to the display end (which covers the reorder delay) itself.
  const SInt64 duration =
      std::max<SInt64>(std::min<SInt64>(held_.unit.displayDuration, maxEnd_ - base_ - held_.decode), 1);
  runsEnd_ = held_.decode + duration;
  held_.decodeDuration = duration;
  *ready = std::move(held_);
  heldValid_ = false;
  return true;
}

}  // namespace quorvel::codec
