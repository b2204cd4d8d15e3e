// The decode timeline of one pass. Every emitted frame i gets a decode time D(i) on a
// timeline whose origin is the first frame's decode time, and a display offset
// O(i) = (pts(i) - base) - D(i) >= 0, so that D + O reproduces the display times exactly,
// all shifted by the same amount (the reorder delay before the first displayed frame, which
// the movie layer takes as display time 0). D comes from x264's dts (the display times
// delayed by the reorder depth), made strictly increasing and continued across encoder
// runs. A frame's decode duration is D(i+1) - D(i). The movie ends its display at the
// latest displayed frame plus that frame's decode duration, so when a run ends, the latest
// displayed frame (L) is given its own display duration as decode duration: the frames a B
// pyramid decodes after L are laid out from D(L) + its duration, with D(L) moved earlier
// where their display offsets would otherwise go negative. Frames are therefore held back
// from the one decoded just before the latest displayed so far; the last frame of a run
// lasts its own display duration, cut to the latest display end seen.
#pragma once

#include <deque>
#include <vector>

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

  // Places `unit` on the timeline; the frames whose times are now final are appended to
  // *ready in decode order.
  void Place(AccessUnit&& unit, ImageDescriptionHandle description, std::vector<TimedFrame>* ready);
  // The run ended: every held frame goes to *ready, laid out as described above.
  void EndRun(std::vector<TimedFrame>* ready);

  bool holding() const { return !held_.empty(); }

 private:
  TimeValue64 origin_ = 0;  // display time of the pass's first frame
  bool submitted_ = false;
  SInt64 maxEnd_ = 0;  // latest display end, relative to origin_
  bool hasBase_ = false;
  SInt64 base_ = 0;  // x264 dts of the pass's first decoded frame
  SInt64 lastDecode_ = 0;
  SInt64 runsEnd_ = 0;  // decode end of the completed runs
  bool runFirstOutput_ = false;
  // Frames whose decode times may still move, in decode order; the run's latest displayed
  // frame so far is held_[latest_] (latest_ is 0 or 1 once frames before it are released).
  std::deque<TimedFrame> held_;
  std::size_t latest_ = 0;
  SInt64 latestPts_ = 0;
};

}  // namespace quorvel::codec
