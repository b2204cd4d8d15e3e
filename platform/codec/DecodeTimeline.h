// The decode timeline of one pass. Every emitted frame i gets a decode time D(i) on a
// timeline whose origin is the first frame's decode time, and a display offset
// O(i) = (pts(i) - base) - D(i) >= 0, so that D + O reproduces the display times exactly,
// all shifted by the same amount (the reorder delay before the first displayed frame, which
// the movie layer takes as display time 0). D comes from x264's dts (the display times
// delayed by the reorder depth), made strictly increasing and continued across encoder
// runs. A frame's decode duration is D(i+1) - D(i), so each frame is held back until the
// next one is out; the last frame of a run lasts its own display duration, cut to the
// latest display end seen.
#pragma once

#include "X264Run.h"
#include "platform/ImageCompression.h"

namespace quorvel::codec {

// A frame whose decode duration is known: ready for the output callback.
struct TimedFrame {
  AccessUnit unit;
  SInt64 decode = 0;  // D
  SInt64 offset = 0;  // O
  SInt64 decodeDuration = 0;
  TimeValue64 displayTime = 0;  // the host's display time
  ImageDescriptionHandle description = nullptr;
};

class DecodeTimeline {
 public:
  // A new pass: nothing submitted, nothing held.
  void ResetPass();
  // The pts of a frame about to be submitted: its display time relative to the pass's first
  // frame (0 for the first).
  SInt64 PtsOf(TimeValue64 displayTime) const { return submitted_ ? displayTime - origin_ : 0; }
  // A frame accepted by the encoder, in submission order.
  void Submit(TimeValue64 displayTime, TimeValue64 displayDuration);
  // The next unit out of the encoder belongs to a new run.
  void BeginRun() { runFirstOutput_ = true; }

  // Places `unit` on the timeline. When it completes the frame held before it, that frame
  // goes to *ready and the result is true.
  bool Place(AccessUnit&& unit, ImageDescriptionHandle description, TimedFrame* ready);
  // The run ended: the held frame, if any, goes to *ready with its own display duration.
  bool EndRun(TimedFrame* ready);

  bool holding() const { return heldValid_; }

 private:
  TimeValue64 origin_ = 0;  // display time of the pass's first frame
  bool submitted_ = false;
  SInt64 maxEnd_ = 0;  // latest display end, relative to origin_
  bool hasBase_ = false;
  SInt64 base_ = 0;  // x264 dts of the pass's first decoded frame
  SInt64 lastDecode_ = 0;
  SInt64 runsEnd_ = 0;  // decode end of the completed runs
  bool runFirstOutput_ = false;
  bool heldValid_ = false;
  TimedFrame held_;
};

}  // namespace quorvel::codec
