// quorvel capture: records an X11 screen, a window or a region through the library, as a
// screen recording application does. Pixels come through the MIT-SHM extension (one copy
// from the server into shared memory), the cursor is drawn in from XFixes, and each frame is
// timed by the clock at which it was grabbed: a slow frame shows as a longer one, never as
// drift. Frames are grabbed on a fixed schedule; when grabbing and encoding fall behind, the
// slots missed are skipped and counted, and the count is reported.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "Output.h"
#include "Progress.h"
#include "Recording.h"
#include "Signals.h"
#include "quorvel.h"

#if QUORVEL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#endif

namespace quorvel::cli {
namespace {

constexpr char kCaptureHelp[] =
    "usage: quorvel [--verbose] capture [options] OUT.mov\n"
    "Records an X11 screen, a window or a region as an H.264 QuickTime movie until Ctrl-C\n"
    "(or --seconds), each frame timed by the moment it was grabbed.\n"
    "  --display :N        the X display (default: $DISPLAY)\n"
    "  --window ID         one window (an id as xwininfo or xdotool give it)\n"
    "  --region WxH+X+Y    a part of the screen (default: the whole screen)\n"
    "  --fps RATE          frames per second (default 30): 30, 29.97 or 30000/1001\n"
    "  --seconds N         stop after N seconds (default: at Ctrl-C)\n"
    "  --quality Q         least, low, normal (default), high or max\n"
    "  --keyframes N       at most N frames between key frames (default: 10 seconds of frames)\n"
    "  --bitrate KBPS      average data rate in kilobits per second\n"
    "  --limit KBPS        data rate no second of the movie may exceed\n"
    "  --audio FILE        add the sound of FILE as a sound track\n"
    "  --shortest          cut a sound longer than the video at the video's end\n"
    "  --no-cursor         leave the mouse cursor out\n"
    "  -y, --overwrite     replace OUT if it exists\n"
    "  --quiet             no progress\n"
    "When grabbing and encoding cannot keep up, frames are skipped (the previous one lasts\n"
    "longer) and their number is reported. Ctrl-C, SIGTERM or SIGHUP finish the movie and exit\n"
    "with 130, 143 or 129; a second one aborts.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "quorvel capture: %s\n(quorvel capture --help lists the options)\n", message.c_str());
  return 2;
}

struct CaptureOptions {
  RecordSettings settings;
  std::string display;
  unsigned long window = 0;
  bool hasRegion = false;
  int regionX = 0;
  int regionY = 0;
  double seconds = 0;
  bool cursor = true;
  bool overwrite = false;
  bool quiet = false;
  std::string audio;
  std::string output;
};

bool ParseRegion(const char* text, CaptureOptions* o) {
  int w = 0;
  int h = 0;
  int x = 0;
  int y = 0;
  char tail = 0;
  if (std::sscanf(text, "%dx%d+%d+%d%c", &w, &h, &x, &y, &tail) != 4 || w <= 0 || h <= 0 || x < 0 || y < 0) {
    return false;
  }
  o->settings.width = w;
  o->settings.height = h;
  o->regionX = x;
  o->regionY = y;
  o->hasRegion = true;
  return true;
}

int ParseCaptureOptions(int argc, char** argv, CaptureOptions* o) {
  ArgReader args("capture", argc, argv);
  RecordSettings& s = o->settings;
  s.fps = Rate{30, 1};
  while (args.Next()) {
    if (!args.IsOption()) {
      if (!o->output.empty()) {
        return UsageError("unexpected argument '" + args.arg() + "': the output is already " + o->output);
      }
      o->output = args.arg();
      continue;
    }
    const char* v = nullptr;
    auto flag = [&](bool* value, bool to) {
      if (args.RefuseValue()) return false;
      *value = to;
      return true;
    };
    if (args.Is("--help") || args.Is("-h")) {
      std::fputs(kCaptureHelp, stdout);
      return 0;
    } else if (args.Is("--display")) {
      if ((v = args.Value()) == nullptr) return 2;
      o->display = v;
    } else if (args.Is("--window")) {
      if ((v = args.Value()) == nullptr) return 2;
      char* end = nullptr;
      o->window = std::strtoul(v, &end, 0);
      if (end == v || *end != '\0' || o->window == 0)
        return UsageError("--window takes a window id (0x1e00007 or 31457287)");
    } else if (args.Is("--region")) {
      if ((v = args.Value()) == nullptr) return 2;
      if (!ParseRegion(v, o)) return UsageError("--region takes WIDTHxHEIGHT+X+Y");
    } else if (args.Is("--fps")) {
      if ((v = args.Value()) == nullptr) return 2;
      if (!ParseRate(v, &s.fps) || s.fps.value() < 0.1 || s.fps.value() > 240) {
        return UsageError("--fps " + std::string(v) + ": takes a rate from 0.1 to 240 frames per second");
      }
    } else if (args.Is("--seconds")) {
      if ((v = args.Value()) == nullptr) return 2;
      char* end = nullptr;
      o->seconds = std::strtod(v, &end);
      if (end == v || *end != '\0' || !(o->seconds > 0 && o->seconds < 1e7))
        return UsageError("--seconds takes a positive number");
    } else if (const int taken = ParseEncodingOption(args, &s, &o->audio); taken >= 0) {
      if (taken != 0) return taken;
    } else if (args.Is("--no-cursor")) {
      if (!flag(&o->cursor, false)) return 2;
    } else if (args.Is("-y") || args.Is("--overwrite")) {
      if (!flag(&o->overwrite, true)) return 2;
    } else if (args.Is("--quiet")) {
      if (!flag(&o->quiet, true)) return 2;
    } else {
      return UsageError("unknown option " + args.arg());
    }
  }
  if (o->output.empty()) return UsageError("no output file");
  if (o->window != 0 && o->hasRegion) return UsageError("give --window or --region, not both");
  if (s.bitrateKbps > 0 && s.limitKbps > 0) return UsageError("give --bitrate or --limit, not both");
  return -1;
}

#if QUORVEL_HAVE_X11

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// When grab slot `slot` is due, in nanoseconds from the start: exact for fractional rates.
std::int64_t SlotTime(long slot, const Rate& rate) {
  return static_cast<std::int64_t>(static_cast<__int128>(slot) * 1000000000 * rate.den / rate.num);
}

// Waits until the monotonic clock reaches `at` or a stop is asked.
void WaitUntil(std::int64_t at) {
  for (;;) {
    const std::int64_t left = at - NowNs();
    if (left <= 0 || StopSignal() != 0) return;
    timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd stop{StopFd(), POLLIN, 0};
    ppoll(&stop, StopFd() >= 0 ? 1 : 0, &wait, nullptr);
  }
}

bool xError = false;  // set by NoteXError; the grabbing thread alone makes X calls then
int NoteXError(Display*, XErrorEvent*) {
  xError = true;
  return 0;
}

// The grabber: an XImage in shared memory, refilled from a drawable for every frame.
class Grabber {
 public:
  ~Grabber() {
    if (image_ != nullptr) {
      XShmDetach(display_, &shm_);
      XDestroyImage(image_);
    }
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Opens the display and sets up the area; false with the reason written.
  bool Open(const CaptureOptions& o, int* width, int* height) {
    const char* name = o.display.empty() ? nullptr : o.display.c_str();
    display_ = XOpenDisplay(name);
    // A protocol error (a window that went away or shrank) fails the grab instead of
    // ending the process, so the movie is still finished.
    XSetErrorHandler(NoteXError);
    if (display_ == nullptr) {
      std::fprintf(stderr, "quorvel capture: cannot open the X display %s\n", name ? name : XDisplayName(nullptr));
      return false;
    }
    if (!XShmQueryExtension(display_)) {
      std::fprintf(stderr, "quorvel capture: the X server has no MIT-SHM extension\n");
      return false;
    }
    int eventBase = 0;
    int errorBase = 0;
    cursor_ = o.cursor && XFixesQueryExtension(display_, &eventBase, &errorBase);
    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    drawable_ = o.window != 0 ? static_cast<Window>(o.window) : root_;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, drawable_, &attributes)) {
      std::fprintf(stderr, "quorvel capture: no window 0x%lx on the display\n", o.window);
      return false;
    }
    x_ = o.hasRegion ? o.regionX : 0;
    y_ = o.hasRegion ? o.regionY : 0;
    width_ = o.hasRegion ? o.settings.width : attributes.width;
    height_ = o.hasRegion ? o.settings.height : attributes.height;
    if (x_ + width_ > attributes.width || y_ + height_ > attributes.height) {
      std::fprintf(stderr, "quorvel capture: the region %dx%d+%d+%d is not inside the %dx%d screen\n", width_, height_,
                   x_, y_, attributes.width, attributes.height);
      return false;
    }
    Visual* visual = attributes.visual;
    if (attributes.depth < 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
        visual->blue_mask != 0xFF) {
      std::fprintf(stderr, "quorvel capture: the screen is not 24-bit RGB (depth %d)\n", attributes.depth);
      return false;
    }
    image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    if (image_ == nullptr || image_->bits_per_pixel != 32) {
      std::fprintf(stderr, "quorvel capture: cannot make a 32-bit shared image\n");
      return false;
    }
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      std::fprintf(stderr, "quorvel capture: cannot get shared memory: %s\n", std::strerror(errno));
      return false;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    shm_.readOnly = False;
    if (shm_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display_, &shm_)) {
      std::fprintf(stderr, "quorvel capture: the X server cannot attach the shared memory\n");
      return false;
    }
    XSync(display_, False);
    *width = width_;
    *height = height_;
    return true;
  }

  // Grabs one frame into `frame` (bottom-up BGRA, as the library takes it).
  bool Grab(std::vector<std::uint8_t>& frame) {
    xError = false;
    if (!XShmGetImage(display_, drawable_, image_, x_, y_, AllPlanes) || xError) return false;
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y) {
      std::memcpy(frame.data() + static_cast<std::size_t>(height_ - 1 - y) * rowBytes,
                  image_->data + static_cast<std::size_t>(y) * image_->bytes_per_line, rowBytes);
    }
    if (cursor_) DrawCursor(frame);
    return true;
  }

 private:
  // Blends the cursor image (premultiplied ARGB) over the frame.
  void DrawCursor(std::vector<std::uint8_t>& frame) {
    XFixesCursorImage* c = XFixesGetCursorImage(display_);
    if (c == nullptr) return;
    int originX = 0;
    int originY = 0;
    if (drawable_ != root_) {
      Window child = 0;
      XTranslateCoordinates(display_, drawable_, root_, 0, 0, &originX, &originY, &child);
    }
    const int left = c->x - c->xhot - originX - x_;
    const int top = c->y - c->yhot - originY - y_;
    for (int cy = 0; cy < c->height; ++cy) {
      const int y = top + cy;
      if (y < 0 || y >= height_) continue;
      std::uint8_t* row = frame.data() + static_cast<std::size_t>(height_ - 1 - y) * width_ * 4;
      for (int cx = 0; cx < c->width; ++cx) {
        const int x = left + cx;
        if (x < 0 || x >= width_) continue;
        const auto argb = static_cast<std::uint32_t>(c->pixels[cy * c->width + cx]);
        const unsigned alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
        for (int k = 0; k < 3; ++k) {
          const unsigned source = (argb >> (8 * k)) & 0xFF;  // blue, green, red
          p[k] = static_cast<std::uint8_t>(std::min(255u, source + p[k] * (255 - alpha) / 255));
        }
      }
    }
    XFree(c);
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  Window drawable_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool cursor_ = false;
  int x_ = 0;
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// Frames between the grabbing thread and the encoding one: a few buffers, so that a slow
// encode (the encoder starting up, a busy moment) does not delay the next grab. A grab slot
// that finds no free buffer is skipped.
struct GrabbedFrame {
  std::vector<std::uint8_t> pixels;
  std::int64_t grabbedAt = 0;
  int time = 0;
};

class GrabQueue {
 public:
  static constexpr int kBuffers = 8;
  explicit GrabQueue(std::size_t frameBytes) {
    for (auto& f : frames_) {
      f.pixels.resize(frameBytes);
      free_.push_back(&f);
    }
  }
  // For the grabbing thread: a buffer to grab into, or null when all are taken.
  GrabbedFrame* FreeBuffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return nullptr;
    GrabbedFrame* f = free_.back();
    free_.pop_back();
    return f;
  }
  void Grabbed(GrabbedFrame* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(f);
    changed_.notify_all();
  }
  void Skip(long slots) {
    std::lock_guard<std::mutex> lock(mutex_);
    skipped_ += slots;
  }
  // Ends the grabbing: no more frames come (failed: a grab failed).
  void Finish(bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    failed_ = failed;
    changed_.notify_all();
  }
  // Asks the grabbing thread to stop.
  void Stop() { stop_.store(true); }
  bool stopping() const { return stop_.load(); }
  // For the encoding thread: the next grabbed frame in order, null once grabbing is done.
  GrabbedFrame* NextGrabbed() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return nullptr;
    GrabbedFrame* f = ready_.front();
    ready_.erase(ready_.begin());
    return f;
  }
  void Release(GrabbedFrame* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(f);
  }
  long skipped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
  }
  bool failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

 private:
  GrabbedFrame frames_[kBuffers];
  std::vector<GrabbedFrame*> free_;
  std::vector<GrabbedFrame*> ready_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};
  bool done_ = false;
  bool failed_ = false;
  long skipped_ = 0;
};

// The grabbing thread: one grab per slot of the frame rate, from start until end (0: until
// a stop); slots already past when a grab ends, or without a free buffer, are skipped.
void GrabOnSchedule(Grabber& grabber, GrabQueue& queue, const Rate& rate, std::int64_t start, std::int64_t end) {
  bool failed = false;
  long slot = 0;
  while (StopSignal() == 0 && !queue.stopping()) {
    const std::int64_t due = start + SlotTime(slot, rate);
    if (end != 0 && due >= end) break;
    WaitUntil(due);
    if (StopSignal() != 0) break;
    if (GrabbedFrame* f = queue.FreeBuffer()) {
      f->grabbedAt = NowNs();
      if (!grabber.Grab(f->pixels)) {
        queue.Release(f);
        failed = true;
        break;
      }
      queue.Grabbed(f);
    } else {
      queue.Skip(1);
    }
    // The next slot, or the latest one already due: a slot is skipped only when the one
    // after it is due too.
    const std::int64_t now = NowNs();
    long following = slot + 1;
    while (now >= start + SlotTime(following + 1, rate)) ++following;
    if (following > slot + 1) queue.Skip(following - slot - 1);
    slot = following;
  }
  queue.Finish(failed);
}

int RunCapture(CaptureOptions& o) {
  Grabber grabber;
  RecordSettings& s = o.settings;
  std::string audio;
  if (!CheckSoundOption("capture", o.audio, &audio)) return 1;
  if (!grabber.Open(o, &s.width, &s.height)) return 1;
  OutputRules rules;
  rules.overwrite = o.overwrite;
  rules.ask = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
  OutputFile output;
  if (!PrepareOutput("capture", o.output, rules, &output)) return StopSignal() != 0 ? StopStatus(StopSignal()) : 1;
  SetAbortCleanup(output.writePath, "");
  InstallLog();

  const std::size_t frameBytes = static_cast<std::size_t>(s.width) * s.height * 4;
  const std::int64_t interval = 1000000000LL * s.fps.den / s.fps.num;  // nanoseconds
  const long totalFrames = o.seconds > 0 ? static_cast<long>(o.seconds * s.fps.value() + 0.5) : 0;
  GrabQueue queue(frameBytes);
  long taken = 0;
  int status = 0;
  bool grabFailed = false;
  bool soundMissing = false;
  int videoTime = 0;
  {
    Recording recording("capture", s, output.writePath);
    status = recording.Begin();
    if (status == 0) status = recording.BeginPass();
    Progress progress(!o.quiet, s.fps, totalFrames, 1);
    if (status == 0) {
      const std::int64_t start = NowNs();
      const std::int64_t end = o.seconds > 0 ? start + static_cast<std::int64_t>(o.seconds * 1e9) : 0;
      std::thread grabbing([&] { GrabOnSchedule(grabber, queue, s.fps, start, end); });
      // A grabbed frame waits for the next one, whose grab time gives it its duration.
      GrabbedFrame* held = nullptr;
      while (GrabbedFrame* next = queue.NextGrabbed()) {
        const int time = static_cast<int>((next->grabbedAt - start) / 1000000);
        if (held != nullptr && time <= held->time) {
          queue.Release(next);  // within the same thousandth of a second: nothing to show
          continue;
        }
        next->time = time;
        if (held != nullptr) {
          if (status == 0) status = recording.FrameAt(held->time, time - held->time, held->pixels.data());
          if (status != 0) queue.Stop();
          ++taken;
          queue.Release(held);
        }
        held = next;
        progress.Frame(1, taken);
      }
      grabbing.join();
      // A window that went away ends the capture; what was grabbed is kept.
      grabFailed = queue.failed();
      if (grabFailed) {
        Progress::Line("quorvel capture: grabbing failed after " + std::to_string(taken + (held ? 1 : 0)) +
                       " frames (the window is gone or unmapped?); the movie keeps them");
      }
      if (status == 0 && held != nullptr) {
        status = recording.FrameAt(held->time, std::max(1, static_cast<int>(interval / 1000000)), held->pixels.data());
        ++taken;
      }
    }
    if (status == 0 && taken == 0) {
      Progress::Line("quorvel capture: stopped before the first frame");
      status = 1;
    }
    bool another = false;
    if (status == 0) progress.PassDone(1, taken);
    if (status == 0) status = recording.EndPass(&another);
    if (status == 0 && !audio.empty()) soundMissing = !recording.AddSound(audio, o.output);
    if (status == 0) status = recording.Finish();
    videoTime = recording.recordedTime();
  }
  SetAbortCleanup("", "");
  if (status != 0) {
    DiscardOutput(output);
    return StopSignal() != 0 ? StopStatus(StopSignal()) : status;
  }
  if (!CommitOutput("capture", output)) return 1;
  const long skipped = queue.skipped();
  std::fprintf(stderr, "quorvel capture: %ld frames in %s, %ld skipped%s\n", taken, o.output.c_str(), skipped,
               skipped > 0 ? " (grabbing and encoding could not keep up)" : "");
  SayMovieLength("capture", o.output, videoTime, s.shortest);
  if (StopSignal() != 0) return StopStatus(StopSignal());
  return grabFailed || soundMissing ? 1 : 0;
}

#endif

}  // namespace

int Capture(int argc, char** argv) {
  CaptureOptions o;
  if (int status = ParseCaptureOptions(argc, argv, &o); status >= 0) return status;
#if QUORVEL_HAVE_X11
  return RunCapture(o);
#else
  std::fprintf(stderr, "quorvel capture: this quorvel was built without X11\n");
  return 1;
#endif
}

}  // namespace quorvel::cli
