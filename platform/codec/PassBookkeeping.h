// The passes of a session. Without multi-pass storage the session encodes in one implicit
// pass. With it, an analysis pass (WriteToMultiPassStorage) writes x264's statistics, one
// file per encoder run, and records each frame's display time; a reading pass must carry the
// same frames with the same display times (others are refused with paramErr, never handed
// to x264) and reads the statistics of the run each frame belongs to. x264 reads statistics
// only with a target bit rate: the average data rate when one was set, else the rate the
// analysis pass measured for that run at the requested quality.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "EncoderSettings.h"
#include "MultiPassStorage.h"
#include "platform/ImageCompression.h"

namespace quorvel::codec {

// One encoder run of an analysis pass, as the reading passes need it.
struct RecordedRun {
  std::size_t first = 0;  // index of its first frame in the pass
  std::size_t count = 0;
  UInt64 bytes = 0;
  TimeValue64 start = 0;  // display time of its first frame
  TimeValue64 end = 0;    // latest display end
};

struct AnalysisRecord {
  bool complete = false;
  std::vector<TimeValue64> times;  // display time of every frame, in order
  std::vector<RecordedRun> runs;
};

class PassBookkeeping {
 public:
  // storage: the session's multi-pass storage (null without; the session holds it);
  // lossless: the plan codes without loss (no rate to distribute, so a single pass).
  void Configure(ICMMultiPassStorageRef storage, bool lossless) {
    storage_ = storage;
    lossless_ = lossless;
  }

  bool Output() const { return (flags_ & kICMCompressionPassMode_OutputEncodedFrames) != 0; }
  bool Writes() const { return (flags_ & kICMCompressionPassMode_WriteToMultiPassStorage) != 0; }
  bool Reads() const { return (flags_ & kICMCompressionPassMode_ReadFromMultiPassStorage) != 0; }
  bool analysing() const { return Writes() && !Reads(); }
  bool passActive() const { return passActive_; }

  // Whether the session encodes in several passes, and the first pass's mode.
  bool SupportsMultiPass(ICMCompressionPassModeFlags* firstPassModeFlags) const;
  // Checks a BeginPass request; on noErr the new pass is active and nothing is counted yet.
  OSStatus Begin(ICMCompressionPassModeFlags flags);
  // Checks an EndPass request; on noErr the pass is over (after the caller finished its run).
  OSStatus CheckEnd() const { return passActive_ ? noErr : paramErr; }
  void End();
  // The mode the next pass should have.
  ICMCompressionPassModeFlags NextPass() const;

  // Frames of the current pass.
  std::size_t frames() const { return frames_; }
  // Whether a frame with this display time may come next.
  OSStatus CheckFrame(TimeValue64 displayTime) const;
  // Whether the frame about to be submitted begins a new recorded run of a reading pass, so
  // the encoder run in progress ends before it.
  bool RunEndsBefore(std::size_t index) const { return Reads() && passActive_ && index == runLimit_; }
  // Settings of the encoder run that begins with frame `index`; the statistics paths live
  // here until the next run.
  RunSettings SettingsForRun(std::size_t index, const EncoderPlan& plan, TimeScale timeScale);
  // Frame `index` was taken by the encoder.
  void Accept(TimeValue64 displayTime, TimeValue64 displayDuration);
  // Bytes the encoder gave out in the current run.
  void CountBytes(std::size_t bytes) { runBytes_ += bytes; }
  // The current run is over: an analysis pass records it.
  void FinishRun();
  TimeValue64 lastTime() const { return lastTime_; }
  // Whether an earlier encoder run of this pass came before the next one.
  bool restarting() const { return runIndex_ > 0; }

  const AnalysisRecord& analysis() const { return analysis_; }

 private:
  ICMMultiPassStorageRef storage_ = nullptr;
  bool lossless_ = false;
  bool passesBegun_ = false;  // BeginPass was called at least once
  bool passActive_ = false;
  ICMCompressionPassModeFlags flags_ = kICMCompressionPassMode_OutputEncodedFrames;
  ICMCompressionPassModeFlags lastFlags_ = 0;
  AnalysisRecord analysis_;

  std::size_t frames_ = 0;  // frames accepted in the current pass
  TimeValue64 lastTime_ = 0;
  std::size_t runIndex_ = 0;
  std::size_t runFirst_ = 0;
  std::size_t runLimit_ = SIZE_MAX;  // reading passes: index where the next recorded run starts
  UInt64 runBytes_ = 0;
  TimeValue64 runStart_ = 0;
  TimeValue64 runEnd_ = 0;
  std::string statsOut_;
  std::string statsIn_;
};

}  // namespace quorvel::codec
