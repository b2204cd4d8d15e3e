// quorvel capture: records an X11 screen, a window or a region through the library, as a
// screen recording application does. Frames are grabbed on the schedule of the frame rate
// (CaptureGrabber.h) on their own thread and handed to the encoding one through a few
// buffers (GrabQueue.h). By default the movie has a steady rate: each slot of the rate is one
// frame, and a slot that was missed, because grabbing and encoding fell behind, shows the
// frame before once more. With --vfr each frame is timed by the moment it was grabbed
// instead. Missed slots are counted and reported.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CaptureGrabber.h"
#include "CaptureSound.h"
#include "Commands.h"
#include "GrabQueue.h"
#include "Options.h"
#include "Output.h"
#include "Progress.h"
#include "Recording.h"
#include "Signals.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

constexpr char kCaptureHelp[] =
    "usage: quorvel [--verbose] capture [options] OUT.mov\n"
    "Records an X11 screen, a window or a region as an H.264 QuickTime movie until Ctrl-C\n"
    "(or --seconds), at a steady frame rate.\n"
    "  --display :N        the X display (default: $DISPLAY)\n"
    "  --window ID         one window (an id as xwininfo or xdotool give it), followed as it\n"
    "                      moves; the part off the screen is black, and a window that changes\n"
    "                      size is clipped to (or padded with black to) its first size\n"
    "  --region WxH+X+Y    a part of the screen (default: the whole screen)\n"
    "  --fps RATE          frames per second (default 30): 30, 29.97 or 30000/1001\n"
    "  --seconds N         stop after N seconds (default: at Ctrl-C)\n"
    "  --vfr               time each frame by the moment it was grabbed (a variable rate)\n"
    "  --quality Q         least, low, normal (default), high or max\n"
    "  --keyframes N       at most N frames between key frames (default: 250)\n"
    "  --bitrate KBPS      average data rate in kilobits per second\n"
    "  --limit KBPS        data rate no second of the movie may exceed\n"
    "  --audio FILE        add the sound of FILE as a sound track\n"
    "  --shortest          cut a sound longer than the video at the video's end\n"
    "  --audio-source S    record sound through PulseAudio: monitor (the desktop's sound),\n"
    "                      mic (the default input), default (both) or none (the default);\n"
    "                      it becomes the movie's AAC sound track when the capture ends\n"
    "  --no-cursor         leave the mouse cursor out\n"
    "  -y, --overwrite     replace OUT if it exists\n"
    "  --quiet             no progress\n"
    "When grabbing and encoding cannot keep up, grab slots are skipped and their number is\n"
    "reported: the frame before is shown again for them (with --vfr it lasts longer). Ctrl-C, SIGTERM or SIGHUP finish "
    "the movie and exit\n"
    "with 130, 143 or 129; a second one aborts.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "quorvel capture: %s\n(quorvel capture --help lists the options)\n", message.c_str());
  return 2;
}

struct CaptureOptions {
  RecordSettings settings;
  GrabArea area;
  double seconds = 0;
  bool vfr = false;
  SoundSource sound = SoundSource::kNone;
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
  o->area.width = w;
  o->area.height = h;
  o->area.x = x;
  o->area.y = y;
  o->area.hasRegion = true;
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
      o->area.display = v;
    } else if (args.Is("--window")) {
      if ((v = args.Value()) == nullptr) return 2;
      char* end = nullptr;
      o->area.window = std::strtoul(v, &end, 0);
      if (end == v || *end != '\0' || o->area.window == 0)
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
      if (!flag(&o->area.cursor, false)) return 2;
    } else if (args.Is("--audio-source")) {
      if ((v = args.Value()) == nullptr) return 2;
      if (!ParseSoundSource(v, &o->sound)) return UsageError("--audio-source takes default, monitor, mic or none");
    } else if (args.Is("--vfr")) {
      if (!flag(&o->vfr, true)) return 2;
    } else if (args.Is("-y") || args.Is("--overwrite")) {
      if (!flag(&o->overwrite, true)) return 2;
    } else if (args.Is("--quiet")) {
      if (!flag(&o->quiet, true)) return 2;
    } else {
      return UsageError("unknown option " + args.arg());
    }
  }
  if (o->output.empty()) return UsageError("no output file");
  if (o->area.window != 0 && o->area.hasRegion) return UsageError("give --window or --region, not both");
  if (s.bitrateKbps > 0 && s.limitKbps > 0) return UsageError("give --bitrate or --limit, not both");
  if (!o->audio.empty() && o->sound != SoundSource::kNone) {
    return UsageError("give --audio or --audio-source, not both");
  }
  return -1;
}

#if QUORVEL_HAVE_X11

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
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

// The grabbing thread: one grab per slot of the frame rate, from start until end (0: until
// a stop); slots already past when a grab ends, or without a free buffer, are skipped.
void GrabOnSchedule(Grabber& grabber, GrabQueue& queue, const Rate& rate, std::int64_t start, std::int64_t end) {
  std::string failure;
  long slot = 0;
  while (StopSignal() == 0 && !queue.stopping()) {
    const std::int64_t due = start + SlotTime(slot, rate);
    if (end != 0 && due >= end) break;
    WaitUntil(due);
    if (StopSignal() != 0) break;
    if (GrabbedFrame* f = queue.FreeBuffer()) {
      f->grabbedAt = NowNs();
      f->slot = slot;
      if (!grabber.Grab(f->pixels)) {
        queue.Release(f);
        failure = grabber.why();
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
  queue.Finish(failure);
}

// What the encoding side did with the grabbed frames.
struct Encoded {
  long frames = 0;    // frames in the movie
  long repeated = 0;  // of them, slots without a grab of their own that repeat the frame before
  long dropped = 0;   // grabs left out (--vfr: within the thousandth of a second of the one before)
  long slots = 0;     // the slots of the rate the movie covers
  int endTime = 0;    // where the movie ends, thousandths of a second
};

// A steady rate: every slot of the rate is one frame of the movie, timed by its slot; a slot
// that was skipped shows the frame before once more, so every frame lasts one slot.
int EncodeOnGrid(GrabQueue& queue, Recording& recording, Progress& progress, const Rate& rate, long totalSlots,
                 Encoded* e) {
  int status = 0;
  long next = 0;  // the next slot to fill
  GrabbedFrame* last = nullptr;
  while (GrabbedFrame* f = queue.NextGrabbed()) {
    for (; status == 0 && next < f->slot; ++next, ++e->repeated, ++e->frames) {
      status = recording.Frame(next, (last != nullptr ? last : f)->pixels.data());
    }
    if (status == 0) status = recording.Frame(f->slot, f->pixels.data());
    if (status != 0) {
      queue.Stop();
      queue.Release(f);
      continue;
    }
    ++e->frames;
    next = f->slot + 1;
    if (last != nullptr) queue.Release(last);
    last = f;
    progress.Frame(1, e->frames);
  }
  // Stopped by --seconds: the slots the grabbing had no time for are filled to the end.
  if (last != nullptr && StopSignal() == 0 && queue.failure().empty()) {
    for (; status == 0 && next < totalSlots; ++next, ++e->repeated, ++e->frames) {
      status = recording.Frame(next, last->pixels.data());
    }
  }
  if (last != nullptr) queue.Release(last);
  e->slots = e->frames;
  e->endTime = FrameTime(e->frames, rate);
  return status;
}

// Grab times: each frame shows from the moment it was grabbed until the next one was.
int EncodeAtGrabTimes(GrabQueue& queue, Recording& recording, Progress& progress, std::int64_t start, const Rate& rate,
                      Encoded* e) {
  int status = 0;
  GrabbedFrame* held = nullptr;  // waits for the next frame, whose grab time ends it
  while (GrabbedFrame* next = queue.NextGrabbed()) {
    const int time = static_cast<int>((next->grabbedAt - start) / 1000000);
    if (held != nullptr && time <= held->time) {
      queue.Release(next);  // within the same thousandth of a second: nothing to show
      ++e->dropped;
      continue;
    }
    next->time = time;
    if (held != nullptr) {
      if (status == 0) status = recording.FrameAt(held->time, time - held->time, held->pixels.data());
      if (status != 0) queue.Stop();
      ++e->frames;
      queue.Release(held);
    }
    held = next;
    e->slots = next->slot + 1;
    progress.Frame(1, e->frames, e->slots);
  }
  if (held != nullptr) {
    const int interval = static_cast<int>(1000 * rate.den / rate.num);
    if (status == 0) status = recording.FrameAt(held->time, std::max(1, interval), held->pixels.data());
    if (status == 0) ++e->frames;
    e->endTime = held->time + std::max(1, interval);
    queue.Release(held);
  }
  return status;
}

std::string TemporaryFolder() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && *root != '\0' ? root : "/tmp";
}

// Sets QUORVEL_SOUND_SETTINGS for one conversion, and back as it was.
class SoundSettingsFor {
 public:
  explicit SoundSettingsFor(const char* settings) {
    if (const char* old = std::getenv(kVariable)) {
      had_ = true;
      old_ = old;
    }
    setenv(kVariable, settings, 1);
  }
  ~SoundSettingsFor() {
    if (had_) {
      setenv(kVariable, old_.c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }

 private:
  static constexpr const char* kVariable = "QUORVEL_SOUND_SETTINGS";
  bool had_ = false;
  std::string old_;
};

// The recorded sound, lined up with the picture's `seconds`, into AAC through the library's
// sound conversion and onto the movie as its sound track; false after saying why.
bool AddRecordedSound(SoundCapture& sound, const std::string& directory, double seconds) {
  std::string why;
  if (!sound.Finish(seconds, &why)) {
    Progress::Line("quorvel capture: the sound was not kept: " + why);
    return false;
  }
  if (!why.empty()) Progress::Line("quorvel capture: the sound stops early: " + why);
  const std::string converted = directory + "/sound.mov";
  {
    const SoundSettingsFor aac("format=aac,rate=48000,channels=2,bitrate=160000");
    ConvertMP3ToAAC(const_cast<char*>(sound.wavPath().c_str()), const_cast<char*>(converted.c_str()));
  }
  if (access(converted.c_str(), F_OK) != 0) {
    Progress::Line("quorvel capture: the recorded sound could not be converted to AAC");
    return false;
  }
  if (AddMP3FileAsTrack(const_cast<char*>(converted.c_str())) == 0) {
    Progress::Line("quorvel capture: the recorded sound could not be added: " + ErrorWords(GetLastErrorQT()));
    return false;
  }
  return true;
}

int RunCapture(CaptureOptions& o) {
  Grabber grabber;
  RecordSettings& s = o.settings;
  std::string audio;
  if (!CheckSoundOption("capture", o.audio, &audio)) return 1;
  if (!grabber.Open(o.area, &s.width, &s.height)) return 1;
  // The sound is read from now on (what comes before the picture's start is left out),
  // into a private folder that every ending removes.
  SoundCapture sound;
  std::string soundFolder;
  if (o.sound != SoundSource::kNone) {
    std::string pattern = TemporaryFolder() + "/quorvel-capture-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "quorvel capture: cannot make a folder for the sound in %s: %s\n", TemporaryFolder().c_str(),
                   std::strerror(errno));
      return 1;
    }
    soundFolder = pattern;
    std::string why;
    if (!sound.Open(o.sound, soundFolder, &why)) {
      RemoveTree(soundFolder);
      std::fprintf(stderr, "quorvel capture: no sound to record: %s\n", why.c_str());
      return 1;
    }
  }
  struct FolderGone {
    std::string path;
    ~FolderGone() {
      if (!path.empty()) RemoveTree(path);
    }
  } folderGone{soundFolder};
  OutputRules rules;
  rules.overwrite = o.overwrite;
  rules.ask = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
  OutputFile output;
  if (!PrepareOutput("capture", o.output, rules, &output)) return StopSignal() != 0 ? StopStatus(StopSignal()) : 1;
  SetAbortCleanup(output.writePath, soundFolder);
  InstallLog();

  const std::size_t frameBytes = static_cast<std::size_t>(s.width) * s.height * 4;
  const long totalSlots = o.seconds > 0 ? static_cast<long>(std::ceil(o.seconds * s.fps.value() - 1e-9)) : 0;
  GrabQueue queue(frameBytes);
  Encoded encoded;
  int status = 0;
  std::string failure;
  bool soundLost = false;
  int videoTime = 0;
  bool keptForRepair = false;
  {
    Recording recording("capture", s, output.writePath);
    status = recording.Begin();
    if (status == 0) status = recording.BeginPass();
    Progress progress(!o.quiet, s.fps, totalSlots, 1);
    if (status == 0) {
      const std::int64_t start = NowNs();
      sound.Start(start);
      const std::int64_t end = o.seconds > 0 ? start + static_cast<std::int64_t>(o.seconds * 1e9) : 0;
      std::thread grabbing([&] { GrabOnSchedule(grabber, queue, s.fps, start, end); });
      status = o.vfr ? EncodeAtGrabTimes(queue, recording, progress, start, s.fps, &encoded)
                     : EncodeOnGrid(queue, recording, progress, s.fps, totalSlots, &encoded);
      grabbing.join();
      // A window that went away ends the capture; what was grabbed is kept.
      failure = queue.failure();
      if (!failure.empty()) {
        Progress::Line("quorvel capture: grabbing stopped after " + std::to_string(encoded.frames) +
                       " frames: " + failure + "; the movie keeps them");
      }
    }
    if (status == 0 && encoded.frames == 0) {
      Progress::Line("quorvel capture: stopped before the first frame");
      status = 1;
    }
    bool another = false;
    if (status == 0) progress.PassDone(1, encoded.frames, encoded.slots);
    if (status == 0) status = recording.EndPass(&another);
    if (status == 0 && !audio.empty()) soundLost = !recording.AddSound(audio, o.output);
    if (status == 0 && !soundFolder.empty())
      soundLost = !AddRecordedSound(sound, soundFolder, encoded.endTime / 1000.0);
    if (status == 0) status = recording.Finish();
    videoTime = recording.recordedTime();
    keptForRepair = status != 0 && recording.keptForRepair();
  }
  SetAbortCleanup("", "");
  if (status != 0) {
    // A full disk keeps the complete fragments, as a kill does, for quorvel repair.
    if (keptForRepair) {
      SayKeptForRepair("capture", output);
    } else {
      DiscardOutput(output);
    }
    return StopSignal() != 0 ? StopStatus(StopSignal()) : status;
  }
  if (!CommitOutput("capture", output)) return 1;
  if (o.vfr) {
    const long skipped = queue.skipped() + encoded.dropped;
    std::fprintf(stderr, "quorvel capture: %ld frames in %s, %ld skipped%s\n", encoded.frames, o.output.c_str(),
                 skipped, skipped > 0 ? " (grabbing and encoding could not keep up)" : "");
  } else {
    std::fprintf(
        stderr, "quorvel capture: %ld frames in %s, %ld skipped%s\n", encoded.frames, o.output.c_str(),
        encoded.repeated,
        encoded.repeated > 0 ? " (grabbing and encoding could not keep up: the frame before is shown again)" : "");
  }
  SayMovieLength("capture", o.output, videoTime, s.shortest);
  if (StopSignal() != 0) return StopStatus(StopSignal());
  return failure.empty() && !soundLost ? 0 : 1;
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
