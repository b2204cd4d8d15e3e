// quorvel: records H.264 QuickTime movies through the library's C interface.
//
//   quorvel demo OUT.mov
//   quorvel record --size WxH --fps N [options] OUT.mov   (raw BGRA frames from a file or stdin)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel.h"

namespace {

constexpr char kUsage[] =
    "usage: quorvel demo OUT.mov\n"
    "       quorvel record --size WxH --fps N [options] OUT.mov\n"
    "       quorvel convert SOURCE DEST.mov\n"
    "       quorvel COMMAND --help\n";

constexpr char kDemoHelp[] =
    "usage: quorvel demo OUT.mov\n"
    "Records about five seconds of a generated 1280x720 animation at 30 frames per second.\n";

constexpr char kRecordHelp[] =
    "usage: quorvel record --size WxH --fps N [options] OUT.mov\n"
    "Reads raw BGRA frames (4 bytes a pixel, rows top-down as ffmpeg -f rawvideo -pix_fmt bgra\n"
    "writes them) and records them as an H.264 QuickTime movie.\n"
    "  --input FILE        read frames from FILE (default: standard input)\n"
    "  --size WxH          frame size in pixels (required)\n"
    "  --fps N             frames per second, may be fractional (required)\n"
    "  --bottom-up         the frames' rows are stored bottom-up\n"
    "  --quality Q         least, low, normal (default), high or max\n"
    "  --keyframes N       at most N frames between key frames (default: 10 seconds of frames)\n"
    "  --bitrate KBPS      average data rate in kilobits per second\n"
    "  --limit KBPS        data rate no second of the movie may exceed, in kilobits per second\n"
    "  --multipass         analyse all frames first, then encode them (needs --bitrate or a quality)\n"
    "  --quiet             no progress line\n";

int QUORVEL_CALL IgnoreLine(const char*) { return 0; }

bool verboseLog = false;
int QUORVEL_CALL PrintLine(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  return 0;
}

// A failed library call: says which and why, and returns the exit status.
int Fail(const char* what) {
  std::fprintf(stderr, "quorvel: %s failed (error %d)\n", what, GetLastErrorQT());
  return 1;
}

struct Settings {
  int width = 0;
  int height = 0;
  double fps = 0;
  bool bottomUp = false;
  int quality = 0x200;
  int keyFrames = 0;
  int bitrateKbps = 0;
  int limitKbps = 0;
  bool multiPass = false;
  bool quiet = false;
  std::string input;
  std::string output;
};

// Kilobits per second (1000 bits) in the library's units of 1024 bytes per second.
int KbpsToLibraryRate(int kbps) { return std::max(1, static_cast<int>(std::lround(kbps * 1000.0 / 8.0 / 1024.0))); }

// Frame i's display time in thousandths of a second, exact on average for any rate.
int FrameTime(long frame, double fps) { return static_cast<int>(std::llround(static_cast<double>(frame) * 1000.0 / fps)); }

// One recording from start-up to shut-down; the frame source fills bottom-up frames.
class Recording {
 public:
  explicit Recording(const Settings& settings) : settings_(settings) {}
  ~Recording() {
    if (started_) {
      CloseMovieFileQT();
      DestroyCompressionSession();
      UninitializeQT();
    }
  }

  int Begin() {
    if (InitializeQT() == 0) return Fail("starting the media layer");
    started_ = true;
    const int frameRate = static_cast<int>(std::lround(settings_.fps * 65536.0));
    const int keyFrames = settings_.keyFrames > 0 ? settings_.keyFrames : static_cast<int>(std::lround(settings_.fps * 10));
    int mode = 0;
    int average = 0;
    int limit = 0;
    if (settings_.bitrateKbps > 0) {
      mode = 1;
      average = KbpsToLibraryRate(settings_.bitrateKbps);
    }
    if (settings_.limitKbps > 0) {
      mode = 2;
      limit = KbpsToLibraryRate(settings_.limitKbps);
    }
    if (SetCodecParams(nullptr, nullptr, frameRate, keyFrames, average, settings_.multiPass ? 1 : 0, settings_.quality,
                       mode, 0, limit) == 0) {
      return Fail("setting the compression options");
    }
    if (CreateCompressionSession(settings_.width, settings_.height) == 0) return Fail("creating the H.264 session");
    if (CreateMovieFileQT(const_cast<char*>(settings_.output.c_str())) == 0) {
      std::fprintf(stderr, "quorvel: cannot create the movie file %s\n", settings_.output.c_str());
      return 1;
    }
    if (BeginMediaEditsQT(0) == 0) return Fail("starting the recording");
    multiPass_ = MultipassYES() != 0;
    return 0;
  }

  bool multiPass() const { return multiPass_; }

  int BeginPass() {
    if (multiPass_ && BeginPassQT() == 0) return Fail("beginning a pass");
    return 0;
  }

  int Frame(long index, void* pixels) {
    const int time = FrameTime(index, settings_.fps);
    const int duration = FrameTime(index + 1, settings_.fps) - time;
    // A frame emitted during the call that could not be written shows in the last error.
    if (CompressFrame(time, duration, pixels) == 0 || GetLastErrorQT() != 0) return Fail("encoding a frame");
    return 0;
  }

  // Ends the pass; *another tells whether the frames must be given once more.
  int EndPass(bool* another) {
    *another = AnotherPassRequired() != 0;
    if (GetLastErrorQT() != 0) return Fail("completing the frames");
    return 0;
  }

  int Finish() {
    EndMediaEditsQT();
    const int err = GetLastErrorQT();
    if (err != 0) {
      std::fprintf(stderr, "quorvel: finishing the movie failed (error %d)\n", err);
      return 1;
    }
    return 0;
  }

 private:
  const Settings& settings_;
  bool started_ = false;
  bool multiPass_ = false;
};

void Progress(const Settings& settings, int pass, long frame, bool done) {
  if (settings.quiet) return;
  if (!done && frame % 30 != 0) return;
  std::fprintf(stderr, "\rpass %d: %ld frames%s", pass, frame, done ? "\n" : "");
}

// ---- demo ----

// A moving colour gradient with a bright square bouncing across it.
void DrawDemoFrame(std::vector<std::uint8_t>& frame, int width, int height, long index) {
  const int squareSize = height / 5;
  const int span = width - squareSize;
  const long travel = (index * 12) % (2 * span);
  const int squareX = static_cast<int>(travel < span ? travel : 2 * span - travel);
  const int squareY = static_cast<int>((height - squareSize) / 2 + (height / 4) * std::sin(static_cast<double>(index) / 9.0));
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom-up: picture row y is memory row height - 1 - y.
    std::uint8_t* row = frame.data() + static_cast<std::size_t>(height - 1 - y) * width * 4;
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      const bool inSquare = x >= squareX && x < squareX + squareSize && y >= squareY && y < squareY + squareSize;
      if (inSquare) {
        p[0] = 40, p[1] = 220, p[2] = 250;
      } else {
        p[0] = static_cast<std::uint8_t>((x + index * 4) & 0xFF);
        p[1] = static_cast<std::uint8_t>((y * 255) / height);
        p[2] = static_cast<std::uint8_t>(((x + y) / 4 + index * 2) & 0xFF);
      }
      p[3] = 0xFF;
    }
  }
}

int Demo(int argc, char** argv) {
  if (argc != 1 || std::strcmp(argv[0], "--help") == 0) {
    std::fputs(kDemoHelp, argc == 1 ? stdout : stderr);
    return argc == 1 ? 0 : 2;
  }
  Settings settings;
  settings.width = 1280;
  settings.height = 720;
  settings.fps = 30;
  settings.output = argv[0];
  SetupLogText(verboseLog ? PrintLine : IgnoreLine);
  Recording recording(settings);
  if (int err = recording.Begin()) return err;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(settings.width) * settings.height * 4);
  constexpr long kFrames = 150;
  for (int pass = 1;; ++pass) {
    if (int err = recording.BeginPass()) return err;
    for (long i = 0; i < kFrames; ++i) {
      DrawDemoFrame(frame, settings.width, settings.height, i);
      if (int err = recording.Frame(i, frame.data())) return err;
      Progress(settings, pass, i + 1, i + 1 == kFrames);
    }
    bool another = false;
    if (int err = recording.EndPass(&another)) return err;
    if (!another) break;
  }
  return recording.Finish();
}

// ---- record ----

bool ParseSize(const char* text, int* width, int* height) {
  char* end = nullptr;
  long w = std::strtol(text, &end, 10);
  if (end == text || (*end != 'x' && *end != 'X')) return false;
  const char* rest = end + 1;
  long h = std::strtol(rest, &end, 10);
  if (end == rest || *end != '\0' || w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

bool ParsePositive(const char* text, int* value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0 || v > 1000000000L) return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseQuality(const char* text, int* quality) {
  static const struct {
    const char* name;
    int value;
  } kQualities[] = {{"least", 0x000}, {"low", 0x100}, {"normal", 0x200}, {"high", 0x300}, {"max", 0x3FF}};
  for (const auto& q : kQualities) {
    if (std::strcmp(text, q.name) == 0) {
      *quality = q.value;
      return true;
    }
  }
  return false;
}

int UsageError(const char* message) {
  std::fprintf(stderr, "quorvel record: %s\n%s", message, kRecordHelp);
  return 2;
}

// Where the frames come from. A regular file is mapped and read in place, a frame at a
// time (no copy through the kernel, and pages behind the current frame are given back so
// memory stays flat); a pipe is read into a buffer, and when the frames are needed again
// for a later pass they are kept in a private temporary file as they go by.
class FrameSource {
 public:
  FrameSource(std::FILE* in, std::size_t frameBytes) : in_(in), frameBytes_(frameBytes) {
    struct stat info {};
    if (in != stdin && fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      void* map = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fileno(in), 0);
      if (map != MAP_FAILED) {
        map_ = static_cast<const std::uint8_t*>(map);
        mapBytes_ = static_cast<std::size_t>(info.st_size);
        madvise(map, mapBytes_, MADV_SEQUENTIAL);
      }
    }
    if (map_ == nullptr) buffer_.resize(frameBytes);
  }
  ~FrameSource() {
    if (map_ != nullptr) munmap(const_cast<std::uint8_t*>(map_), mapBytes_);
    if (spool_ != nullptr) std::fclose(spool_);
  }
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // Prepares for passes after the first: false when the frames cannot be kept.
  bool KeepForLaterPasses() {
    if (map_ != nullptr || (in_ != stdin && std::fseek(in_, 0, SEEK_SET) == 0)) return true;
    spool_ = std::tmpfile();
    return spool_ != nullptr;
  }

  // Starts a pass from the first frame.
  void Rewind(int pass) {
    pass_ = pass;
    offset_ = 0;
    released_ = 0;
    if (map_ == nullptr && pass > 1) std::rewind(spool_ != nullptr ? spool_ : in_);
  }

  // The next frame, or null at the end of the input (*partial: it ended inside a frame) or
  // on an error (*failed, with the message already written).
  const std::uint8_t* Next(bool* partial, bool* failed) {
    *partial = false;
    *failed = false;
    if (map_ != nullptr) {
      ReleaseBehind(offset_);
      if (mapBytes_ - offset_ < frameBytes_) {
        *partial = offset_ != mapBytes_;
        return nullptr;
      }
      const std::uint8_t* frame = map_ + offset_;
      offset_ += frameBytes_;
      return frame;
    }
    std::FILE* from = (pass_ > 1 && spool_ != nullptr) ? spool_ : in_;
    const std::size_t got = std::fread(buffer_.data(), 1, frameBytes_, from);
    if (got != frameBytes_) {
      *partial = got != 0;
      if (std::ferror(from)) {
        std::fprintf(stderr, "\nquorvel record: reading the frames failed\n");
        *failed = true;
      }
      return nullptr;
    }
    if (pass_ == 1 && spool_ != nullptr && std::fwrite(buffer_.data(), 1, frameBytes_, spool_) != frameBytes_) {
      std::fprintf(stderr, "\nquorvel record: cannot keep the frames for the next pass: %s\n", std::strerror(errno));
      *failed = true;
      return nullptr;
    }
    return buffer_.data();
  }

 private:
  // Gives back the mapped pages that lie wholly before end (the frames already encoded).
  void ReleaseBehind(std::size_t end) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t upTo = end / page * page;
    if (upTo > released_) madvise(const_cast<std::uint8_t*>(map_) + released_, upTo - released_, MADV_DONTNEED);
    released_ = std::max(released_, upTo);
  }

  std::FILE* in_;
  std::size_t frameBytes_;
  std::vector<std::uint8_t> buffer_;
  const std::uint8_t* map_ = nullptr;
  std::size_t mapBytes_ = 0;
  std::size_t offset_ = 0;
  std::size_t released_ = 0;
  std::FILE* spool_ = nullptr;
  int pass_ = 1;
};

// Turns a top-down frame into the bottom-up one the library takes.
void FlipRows(const std::uint8_t* from, std::vector<std::uint8_t>& to, int width, int height) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::memcpy(to.data() + static_cast<std::size_t>(height - 1 - y) * rowBytes, from + y * rowBytes, rowBytes);
  }
}

int Record(int argc, char** argv) {
  Settings s;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorvel record: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kRecordHelp, stdout);
      return 0;
    } else if (arg == "--size") {
      const char* v = value("--size");
      if (v == nullptr || !ParseSize(v, &s.width, &s.height)) return UsageError("--size takes WIDTHxHEIGHT");
    } else if (arg == "--fps") {
      const char* v = value("--fps");
      if (v == nullptr) return 2;
      char* end = nullptr;
      s.fps = std::strtod(v, &end);
      if (end == v || *end != '\0' || !(s.fps > 0 && s.fps <= 1000)) return UsageError("--fps takes a rate above 0");
    } else if (arg == "--bottom-up") {
      s.bottomUp = true;
    } else if (arg == "--quality") {
      const char* v = value("--quality");
      if (v == nullptr || !ParseQuality(v, &s.quality)) return UsageError("--quality takes least, low, normal, high or max");
    } else if (arg == "--keyframes") {
      const char* v = value("--keyframes");
      if (v == nullptr || !ParsePositive(v, &s.keyFrames)) return UsageError("--keyframes takes a positive count");
    } else if (arg == "--bitrate") {
      const char* v = value("--bitrate");
      if (v == nullptr || !ParsePositive(v, &s.bitrateKbps)) return UsageError("--bitrate takes kilobits per second");
    } else if (arg == "--limit") {
      const char* v = value("--limit");
      if (v == nullptr || !ParsePositive(v, &s.limitKbps)) return UsageError("--limit takes kilobits per second");
    } else if (arg == "--multipass") {
      s.multiPass = true;
    } else if (arg == "--quiet") {
      s.quiet = true;
    } else if (arg == "--input") {
      const char* v = value("--input");
      if (v == nullptr) return 2;
      s.input = v;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(("unknown option " + arg).c_str());
    } else if (s.output.empty()) {
      s.output = arg;
    } else {
      return UsageError("only one output file");
    }
  }
  if (s.width == 0) return UsageError("--size is required");
  if (s.fps == 0) return UsageError("--fps is required");
  if (s.output.empty()) return UsageError("no output file");
  if (s.bitrateKbps > 0 && s.limitKbps > 0) return UsageError("give --bitrate or --limit, not both");

  std::FILE* in = stdin;
  if (!s.input.empty() && s.input != "-") {
    in = std::fopen(s.input.c_str(), "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "quorvel record: cannot open %s: %s\n", s.input.c_str(), std::strerror(errno));
      return 1;
    }
  }
  SetupLogText(verboseLog ? PrintLine : IgnoreLine);
  FrameSource frames(in, static_cast<std::size_t>(s.width) * s.height * 4);
  Recording recording(s);
  int status = recording.Begin();
  if (status == 0 && recording.multiPass() && !frames.KeepForLaterPasses()) {
    std::fprintf(stderr, "quorvel record: cannot create a temporary file for the passes\n");
    status = 1;
  }
  std::vector<std::uint8_t> flipped(s.bottomUp ? 0 : static_cast<std::size_t>(s.width) * s.height * 4);
  long firstPassFrames = 0;
  for (int pass = 1; status == 0; ++pass) {
    frames.Rewind(pass);
    if ((status = recording.BeginPass()) != 0) break;
    long index = 0;
    bool partial = false;
    bool failed = false;
    while (const std::uint8_t* frame = frames.Next(&partial, &failed)) {
      // The library takes bottom-up frames and only reads them.
      void* pixels = const_cast<std::uint8_t*>(frame);
      if (!s.bottomUp) {
        FlipRows(frame, flipped, s.width, s.height);
        pixels = flipped.data();
      }
      if ((status = recording.Frame(index, pixels)) != 0) break;
      ++index;
      Progress(s, pass, index, false);
    }
    if (status != 0) break;
    if (failed) {
      status = 1;
      break;
    }
    if (partial && pass == 1) std::fprintf(stderr, "\nquorvel record: the input ends inside a frame; that frame is left out\n");
    Progress(s, pass, index, true);
    if (pass == 1) firstPassFrames = index;
    if (firstPassFrames == 0) {
      std::fprintf(stderr, "quorvel record: no frames in the input\n");
      status = 1;
      break;
    }
    bool another = false;
    if ((status = recording.EndPass(&another)) != 0 || !another) break;
  }
  if (status == 0) status = recording.Finish();
  if (in != stdin) std::fclose(in);
  return status;
}

// ---- convert ----

constexpr char kConvertHelp[] =
    "usage: quorvel convert SOURCE DEST.mov\n"
    "Converts the sound of SOURCE (a sound file or a movie) into a new movie file, in the format\n"
    "chosen in the sound dialog, or set by QUORVEL_SOUND_SETTINGS (see the README) where no\n"
    "dialog can be shown. DEST.mov is replaced.\n";

// The file's identity and time, to tell whether the conversion wrote it.
bool FileStamp(const char* path, struct stat* st) { return stat(path, st) == 0; }

int Convert(int argc, char** argv) {
  const bool help = argc >= 1 && std::strcmp(argv[0], "--help") == 0;
  if (argc != 2 || help) {
    std::fputs(kConvertHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  SetupLogText(verboseLog ? PrintLine : IgnoreLine);
  if (InitializeQT() == 0) return Fail("starting the media layer");
  struct stat before {};
  const bool existed = FileStamp(argv[1], &before);
  const int result = ConvertMP3ToAAC(argv[0], argv[1]);
  UninitializeQT();
  struct stat after {};
  const bool written = FileStamp(argv[1], &after) &&
                       (!existed || after.st_ino != before.st_ino || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
  if (result == 0) {
    std::fprintf(stderr, "quorvel convert: the sound conversion is not available, or %s has no usable path\n", argv[0]);
    return 1;
  }
  if (!written) {
    std::fprintf(stderr,
                 "quorvel convert: nothing converted: %s has no sound track or cannot be read, or the dialog was "
                 "cancelled\n",
                 argv[0]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--verbose") == 0) {
    verboseLog = true;
    --argc;
    ++argv;
  }
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return Demo(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "record") == 0) return Record(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "convert") == 0) return Convert(argc - 2, argv + 2);
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
