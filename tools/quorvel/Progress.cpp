/*
 * Turns frame counts into a status text and puts it on standard error, as one terminal line
 * redrawn in place or as whole lines elsewhere. Frame limits how often that happens, PassDone ends
 * a pass with a whole line, and both go through Text and Draw when progress is enabled. The
 * constructor registers the object in a file-level pointer, through which the static Line takes a
 * live line away and puts it back around a message.
 */
#include "Progress.h"

#include <cstdio>

#include "CliSystem.h"

namespace quorvel::cli {
namespace {

Progress* current = nullptr;

// Writes all of text to standard error; a closed or failing stream is given up quietly
// (SIGPIPE is ignored), the recording goes on.
void Write(const std::string& text) {
  // A write may take only part of the text, so the loop resumes at done; a zero or negative result
  // ends it.
  std::size_t done = 0;
  while (done < text.size()) {
    const long long n = sys::WriteError(text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string ClockText(double seconds) {
  // Rounds before splitting, so 59.6 s becomes 60 and reads 1:00 instead of 0:60.
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

Progress::Progress(bool enabled, const Rate& rate, long totalFrames, int passes)
    : enabled_(enabled),
      terminal_(sys::ErrorTakesLiveLine()),
      rate_(rate),
      totalFrames_(totalFrames),
      passes_(passes),
      passStart_(Clock::now()),
      lastDraw_(passStart_) {
  current = this;
}

Progress::~Progress() {
  Clear();
  if (current == this) current = nullptr;
}

std::string Progress::Text(int pass, long frames, long slots) const {
  // Speed counts the frames given, while recorded time, percentage and time left follow position.
  const long position = slots >= 0 ? slots : frames;
  const double elapsed = std::chrono::duration<double>(Clock::now() - passStart_).count();
  const double fps = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0;
  char text[200];
  int n = 0;
  if (passes_ > 1) {
    n += std::snprintf(text + n, sizeof text - n, "pass %d/%d (%s): ", pass, passes_,
                       pass == 1 ? "analysis" : "encoding");
  }
  n += std::snprintf(text + n, sizeof text - n, "%ld frames, %.1f s recorded, %.1f fps", frames,
                     static_cast<double>(FrameTime(position, rate_)) / 1000.0, fps);
  if (totalFrames_ > 0) {
    const double share = static_cast<double>(position) / static_cast<double>(totalFrames_);
    n += std::snprintf(text + n, sizeof text - n, ", %.0f%%", share * 100.0);
    // At position 300 of 900 after 10 s this is 30 a second, so 600 / 30 gives "0:20 left".
    const double slotsPerSecond = elapsed > 0 ? static_cast<double>(position) / elapsed : 0;
    if (slotsPerSecond > 0 && position < totalFrames_) {
      std::snprintf(text + n, sizeof text - n, ", %s left",
                    ClockText(static_cast<double>(totalFrames_ - position) / slotsPerSecond).c_str());
    }
  }
  return text;
}

void Progress::Frame(int pass, long frames, long slots) {
  if (!enabled_) return;
  const auto now = Clock::now();
  const auto every = terminal_ ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
  if (now - lastDraw_ < every) return;
  lastDraw_ = now;
  Draw(Text(pass, frames, slots), false);
}

void Progress::PassDone(int pass, long frames, long slots) {
  if (enabled_) Draw(Text(pass, frames, slots), true);
  // Restarting both clocks keeps one pass's time out of the next one's speed.
  passStart_ = lastDraw_ = Clock::now();
}

void Progress::Draw(const std::string& text, bool final) {
  if (terminal_ && !final) {
    live_ = text;
    drawn_ = true;
    Write("\r\033[K" + text);
    return;
  }
  Clear();
  Write(text + "\n");
}

void Progress::Clear() {
  if (!drawn_) return;
  Write("\r\033[K");
  drawn_ = false;
}

void Progress::Line(const std::string& text) {
  // Read before Clear, which resets drawn_; live_ survives that and is written back unchanged.
  const bool redraw = current != nullptr && current->drawn_;
  if (current != nullptr) current->Clear();
  Write(text + "\n");
  if (redraw) {
    current->drawn_ = true;
    Write(current->live_);
  }
}

}  // namespace quorvel::cli
