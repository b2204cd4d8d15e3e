#include "RecordPasses.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "Signals.h"

namespace quorvel::cli {
namespace {

// What one pass read.
struct PassFrames {
  int status = 0;
  long count = 0;  // frames given to the recording
  FrameSource::Result end = FrameSource::Result::kFrame;
  bool outOfTime = false;
};

// Gives the recording every frame of the input whose time the movie still holds, until the
// input ends or fails, a frame fails or a stop signal comes.
PassFrames FeedPass(Recording& recording, FrameSource& frames, Progress& progress, int pass) {
  PassFrames fed;
  while (StopSignal() == 0) {
    const std::uint8_t* frame = nullptr;
    fed.end = frames.Next(&frame);
    if (fed.end != FrameSource::Result::kFrame) break;
    if (!recording.HasTimeFor(fed.count)) {
      fed.outOfTime = true;
      // The movie ends where its times do: the frames before are kept, as at the input's end.
      if (pass == 1) {
        Progress::Line(
            "quorvel record: the movie's times end at 2147483.647 s (24.8 days); the recording "
            "ends after " +
            std::to_string(fed.count) + " frames, which are kept; the rest of the input is left out");
      }
      break;
    }
    // The library only reads the frame.
    if ((fed.status = recording.Frame(fed.count, const_cast<std::uint8_t*>(frame))) != 0) break;
    ++fed.count;
    progress.Frame(pass, fed.count);
  }
  return fed;
}

}  // namespace

PassOutcome RunPasses(Recording& recording, FrameSource& frames, Progress& progress, const char* inputName) {
  PassOutcome out;
  long firstPassFrames = 0;
  for (int pass = 1;; ++pass) {
    if (!frames.Rewind(pass)) {
      Progress::Line("quorvel record: cannot read the frames again: " + std::string(std::strerror(errno)));
      out.status = 1;
      return out;
    }
    if ((out.status = recording.BeginPass()) != 0) return out;
    // In the analysis pass of a multi-pass recording the frames must all be seen.
    const bool analysis = recording.multiPass() && pass == 1;
    const PassFrames fed = FeedPass(recording, frames, progress, pass);
    if (fed.outOfTime) out.outOfTime = true;
    if ((out.status = fed.status) != 0) return out;
    if (fed.end == FrameSource::Result::kFailed) {
      out.status = 1;
      return out;
    }
    if (StopSignal() != 0) {
      out.stoppedBy = StopSignal();
      // Stopped before the encoding pass has a frame: nothing can be finished either.
      if (analysis || (recording.multiPass() && fed.count == 0)) {
        out.analysisStopped = true;
        return out;
      }
    }
    if (fed.end == FrameSource::Result::kPartial && pass == 1) {
      Progress::Line("quorvel record: " + std::string(inputName) +
                     " ends inside a frame; that incomplete frame is left out");
    }
    progress.PassDone(pass, fed.count);
    if (pass == 1) firstPassFrames = fed.count;
    if (fed.count == 0) {
      Progress::Line(firstPassFrames == 0 && out.stoppedBy == 0 ? "quorvel record: no frames in the input"
                                                                : "quorvel record: stopped before the first frame");
      out.status = 1;
      return out;
    }
    bool another = false;
    if ((out.status = recording.EndPass(&another)) != 0) return out;
    if (!another || out.stoppedBy != 0) return out;
  }
}

}  // namespace quorvel::cli
