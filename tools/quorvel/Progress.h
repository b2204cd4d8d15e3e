// The progress of a recording on standard error. On a terminal it is one live line,
// redrawn a few times a second; otherwise a plain line every few seconds. Log lines
// (--verbose) and messages go through Progress::Line, which clears the live line first, so
// the two never share a line.
#pragma once

#include <chrono>
#include <string>

#include "Options.h"

namespace quorvel::cli {

class Progress {
 public:
  // totalFrames: frames in the input, 0 when unknown; passes: 1, or 2 for multi-pass.
  Progress(bool enabled, const Rate& rate, long totalFrames, int passes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // After each frame; draws when it is time. slots: where the recording is in frames of the
  // rate when that differs from the frames given (-1: the same).
  void Frame(int pass, long frames, long slots = -1);
  void PassDone(int pass, long frames, long slots = -1);

  // Writes one whole line on standard error without tearing the live line.
  static void Line(const std::string& text);

 private:
  using Clock = std::chrono::steady_clock;
  std::string Text(int pass, long frames, long slots) const;
  void Draw(const std::string& text, bool final);
  void Clear();

  bool enabled_;
  bool terminal_;
  Rate rate_;
  long totalFrames_;
  int passes_;
  Clock::time_point passStart_;
  Clock::time_point lastDraw_;
  bool drawn_ = false;
  std::string live_;
};

}  // namespace quorvel::cli
