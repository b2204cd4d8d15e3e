// The passes of quorvel record over its input: one, or the analysis and the encoding pass of
// a multi-pass recording, each reading every frame again from the start.
#pragma once

#include "FrameSource.h"
#include "Progress.h"
#include "Recording.h"

namespace quorvel::cli {

// How the passes ended.
struct PassOutcome {
  int status = 0;                // 0, or the exit status of a failure (its message written)
  int stoppedBy = 0;             // the stop signal that ended them early, 0 for none
  bool analysisStopped = false;  // stopped before the encoding pass had a frame: nothing to finish
  bool outOfTime = false;        // frames left out past the end of the movie's times
};

// Gives recording the frames of each pass it asks for, until it needs no other pass, a
// frame or the input fails, or a stop signal comes. inputName names the input in messages.
PassOutcome RunPasses(Recording& recording, FrameSource& frames, Progress& progress, const char* inputName);

}  // namespace quorvel::cli
