// quorvel settings: the compression settings dialog on a generated frame, and the settings it
// gives kept as text: the record options they equal, and the sound dialog's line.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "CliSystem.h"
#include "Commands.h"
#include "SettingsFile.h"
#include "quorvel.h"

namespace quorvel::cli {

namespace {

// Turns settings chosen in the library's dialogs into text and back again. Settings takes its
// starting values from the command line and a kept file, shows the compression dialog over a
// generated frame, and prints and optionally saves the result as record options, which
// ReadSettingsFile parses on a later run. SoundSettingsRun does the same around a conversion,
// except that its kept settings reach the library through an environment variable. Both dialogs
// answer through a report file whose descriptor number is put in another environment variable, so
// the report must be opened before a dialog appears and read before it is closed.
constexpr char kSettingsHelp[] =
    "usage: quorvel [--verbose] settings [--fps RATE] [--settings-file FILE] [--save FILE]\n"
    "Shows the compression settings dialog with a generated 640x360 frame as its preview. When\n"
    "the settings are accepted (exit status 0; 1: cancelled, or no display) it prints the quorvel\n"
    "record options that give the same settings.\n"
    "  --fps RATE          the frame rate the dialog starts with (default: automatic)\n"
    "  --settings-file F   start with the settings kept in F\n"
    "  --save FILE         keep the accepted settings in FILE, for record --settings-file FILE\n";

constexpr char kDialogReportVariable[] = "QUORVEL_DIALOG_REPORT_FD";
constexpr char kSoundVariable[] = "QUORVEL_SOUND_SETTINGS";
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// The whole of a small regular file: false after writing why.
bool ReadSmallFile(const char* command, const std::string& path, std::string* text) {
  const sys::Handle fd = sys::OpenForReading(path);
  if (fd == sys::kNoFile) {
    std::fprintf(stderr, "quorvel %s: cannot open the settings file %s: %s\n", command, path.c_str(),
                 std::strerror(errno));
    return false;
  }
  sys::Info info;
  // The check is made on the open handle, so it concerns the very file that is read below, even if
  // the path is replaced meanwhile.
  if (!sys::InfoOf(fd, &info) || info.kind != sys::Kind::regular ||
      static_cast<std::size_t>(info.size) > kMaxSettingsBytes) {
    std::fprintf(stderr, "quorvel %s: the settings file %s is not a regular file of at most 64 KB\n", command,
                 path.c_str());
    sys::Close(fd);
    return false;
  }
  text->clear();
  char buffer[4096];
  for (;;) {
    const long long n = sys::Read(fd, buffer, sizeof buffer);
    // An interrupted read has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "quorvel %s: reading %s failed: %s\n", command, path.c_str(), std::strerror(errno));
      sys::Close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
    // The size was checked before reading, but the file may grow meanwhile. Stopping here bounds
    // text to the limit plus one 4096-byte buffer.
    if (text->size() > kMaxSettingsBytes) break;
  }
  sys::Close(fd);
  return true;
}

// Writes text to path: beside it first, then renamed over it, so a failure leaves the old file.
bool WriteSmallFile(const char* command, const std::string& path, const std::string& text) {
  // The temporary file stands in the same directory as path, so the final step is a rename within
  // one file system and not a copy.
  std::string temporary = path + ".XXXXXX";
  const sys::Handle fd = sys::CreateUnique(&temporary, 0);
  if (fd == sys::kNoFile) {
    std::fprintf(stderr, "quorvel %s: cannot write beside %s: %s\n", command, path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const long long n = sys::Write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes counts as a failure; otherwise the loop would spin forever. A
    // partial write only moves done forward, and the rest goes out in the next round.
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // Finishing and closing come before the rename, and both can still report a failed write. They
  // also run after an earlier failure, so the handle is released on every path.
  if (!sys::FinishDurable(fd)) ok = false;
  if (!sys::Close(fd)) ok = false;
  if (ok && !sys::MoveReplacing(temporary, path)) ok = false;
  if (!ok) {
    std::fprintf(stderr, "quorvel %s: cannot write %s: %s\n", command, path.c_str(), std::strerror(errno));
    sys::RemoveFile(temporary);
  }
  return ok;
}

// An unnamed file the library's dialogs write their accepted settings to.
int OpenReport() {
  const int fd = sys::OpenReport();
  // The dialog code learns of the report only through this variable. With a negative fd it stays
  // unset, and callers must treat the report as absent.
  if (fd >= 0) sys::SetVariable(kDialogReportVariable, std::to_string(fd));
  return fd;
}

// The last line the dialog wrote that starts with prefix ("" for any).
std::string TakeReport(int fd, const std::string& prefix) {
  std::string line, found;
  std::istringstream lines(sys::ReadReport(fd));
  while (std::getline(lines, line)) {
    // Each later match replaces the earlier one, so the last choice wins. With the prefix "image
    // ", the line "image quality=512" yields "quality=512".
    if (line.compare(0, prefix.size(), prefix) == 0) found = line.substr(prefix.size());
  }
  return found;
}

void CloseReport(int fd) {
  // A negative descriptor makes this a no-op, so it can be called for a report that never opened
  // or was already given up.
  if (fd < 0) return;
  sys::UnsetVariable(kDialogReportVariable);
  sys::CloseReport(fd);
}

// A 16.16 frame rate as --fps takes it.
std::string RateText(long fixed) {
  // These rates are matched exactly so that the fraction survives: 29.97 * 65536 with its decimals
  // dropped is 1964113, which the general path below would print as "29.97" instead of 30000/1001.
  if (fixed == 1571276) return "24000/1001";
  if (fixed == 1964113) return "30000/1001";
  if (fixed == 3928227) return "60000/1001";
  if (fixed % 65536 == 0) return std::to_string(fixed / 65536);
  char text[32];
  // 819200 / 65536 gives "12.5000", trimmed to "12.5". Trimming stops at the decimal point at the
  // latest, so zeros of the whole part are never lost.
  std::snprintf(text, sizeof text, "%.4f", fixed / 65536.0);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  // Reached when four decimals round to nothing: 65537 prints as "1.0000", is cut to "1." and ends
  // as "1".
  if (s.back() == '.') s.pop_back();
  return s;
}

const char* QualityName(long quality) {
  // Each threshold is the floor of its band, so values in between round down: 700 lies between
  // 0x200 (512) and 0x300 (768) and becomes "normal".
  if (quality >= 0x3FF) return "max";
  if (quality >= 0x300) return "high";
  if (quality >= 0x200) return "normal";
  if (quality >= 0x100) return "low";
  return "least";
}

// The dialog's line ("frameRate=... keyFrames=... quality=... limitKbit=... multiPass=...
// frameReordering=...") as record options; *note says what they cannot carry.
std::string RecordOptionsFromDialog(const std::string& line, std::string* note) {
  // Words may come in any order, and unknown keys are ignored. For example "frameRate=1638400
  // keyFrames=all quality=1023 limitKbit=8000 multiPass=1" becomes "--quality max --keyframes 1
  // --limit 8000 --multipass --fps 25".
  std::istringstream words(line);
  std::string word, options;
  auto add = [&](const std::string& o) { options += (options.empty() ? "" : " ") + o; };
  std::string keyFrames = "auto";
  // These values stand for keys the line lacks. Apart from quality, which is always written out,
  // they are the ones that add no option and no note.
  long frameRate = 0, quality = 0x200, limit = 0, multiPass = 0, reordering = 1;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    // Kept as text because it can be a word ("all", "auto") as well as a number; strtol would turn
    // the words into 0.
    if (key == "keyFrames") {
      keyFrames = value;
      continue;
    }
    const long n = std::strtol(value.c_str(), nullptr, 10);
    if (key == "frameRate") frameRate = n;
    if (key == "quality") quality = n;
    if (key == "limitKbit") limit = n;
    if (key == "multiPass") multiPass = n;
    if (key == "frameReordering") reordering = n;
  }
  add(std::string("--quality ") + QualityName(quality));
  if (keyFrames == "all") add("--keyframes 1");
  if (keyFrames != "all" && keyFrames != "auto") add("--keyframes " + keyFrames);
  if (limit > 0) add("--limit " + std::to_string(limit));
  if (multiPass != 0) add("--multipass");
  if (frameRate > 0) add("--fps " + RateText(frameRate));
  note->clear();
  if (reordering == 0) *note = "frame reordering off has no record option: record reorders frames";
  return options;
}

}  // namespace

// Options are applied to *s as they are read, so after a refusal *s may hold part of the file and
// should be dropped. *hasFps is only ever set to true: the caller initialises it, or passes null
// if it does not care.
int ReadSettingsFile(const char* command, const char* path, RecordSettings* s, bool* hasFps) {
  std::string text;
  if (!ReadSmallFile(command, path, &text)) return 2;
  std::vector<std::string> words;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A '#' starts a comment only as the first visible character of a line; further along it is
    // read as an ordinary word.
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t\r")] == '#') continue;
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
  }
  // The pointers lead into the strings of words, so they are collected only once that vector is
  // complete: growing it could move the strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ArgReader args(command, static_cast<int>(argv.size()), argv.data());
  const auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "quorvel %s: the settings file %s: %s\n", command, path, why.c_str());
    return 2;
  };
  while (args.Next()) {
    std::string audio;
    // Tested before ParseEncodingOption, which has an output for audio and would otherwise get to
    // see the option.
    if (args.Is("--audio")) return refuse("--audio is not a compression setting");
    // A negative result means the option is not one of the shared encoding options, and the
    // branches below try it; 0 means taken, anything above 0 refused.
    if (const int taken = ParseEncodingOption(args, s, &audio); taken >= 0) {
      if (taken != 0) return refuse("a value above is refused");
    } else if (args.Is("--multipass")) {
      if (args.RefuseValue()) return refuse("a value above is refused");
      s->multiPass = true;
    } else if (args.Is("--fps")) {
      const char* v = args.Value();
      if (v == nullptr || !ParseRate(v, &s->fps) || s->fps.value() < kMinFps || s->fps.value() > kMaxFps) {
        return refuse("--fps takes a rate " + std::string(kFpsBounds));
      }
      if (hasFps != nullptr) *hasFps = true;
    } else {
      return refuse("'" + args.arg() + "' is not a compression setting");
    }
  }
  return 0;
}

int Settings(int argc, char** argv) {
  ArgReader args("settings", argc, argv);
  std::string save, load;
  Rate fps;
  bool hasFps = false;
  while (args.Next()) {
    const char* v = nullptr;
    if (args.Is("--help") || args.Is("-h")) {
      std::fputs(kSettingsHelp, stdout);
      return 0;
    } else if (args.Is("--save") || args.Is("--settings-file") || args.Is("--fps")) {
      if ((v = args.Value()) == nullptr) return 2;
      if (args.Is("--save")) save = v;
      if (args.Is("--settings-file")) load = v;
      if (args.Is("--fps") && (!ParseRate(v, &fps) || fps.value() < kMinFps || fps.value() > kMaxFps)) {
        args.Refuse("--fps " + std::string(v) + ": takes a rate " + kFpsBounds);
        return 2;
      }
      hasFps = hasFps || args.Is("--fps");
    } else {
      std::fprintf(stderr, "quorvel settings: unexpected argument '%s'\n", args.arg().c_str());
      std::fputs(kSettingsHelp, stderr);
      return 2;
    }
  }
  RecordSettings kept;
  bool keptFps = false;
  if (!load.empty() && ReadSettingsFile("settings", load.c_str(), &kept, &keptFps) != 0) return 2;
  // Applied after the file is read, so --fps on the command line overrides a rate kept there.
  if (hasFps) kept.fps = fps;
  InstallLog();
  if (InitializeQT() == 0) {
    std::fprintf(stderr, "quorvel settings: starting the media layer failed [%d]\n", GetLastErrorQT());
    return 1;
  }
  // The dialog opens with the settings the host set before it.
  if (!load.empty() || hasFps) {
    // A rate of 0 leaves the dialog on automatic, when neither the command line nor the file names
    // one.
    const int rate = hasFps || keptFps ? FixedRate(kept.fps) : 0;
    // A bitrate takes precedence over a limit: with 4000 and 8000 kept, mode is 1, though both
    // amounts are still passed on.
    const int mode = kept.bitrateKbps > 0 ? 1 : kept.limitKbps > 0 ? 2 : 0;
    SetCodecParams(nullptr, nullptr, rate, kept.keyFrames,
                   kept.bitrateKbps > 0 ? KbpsToLibraryRate(kept.bitrateKbps) : 0, kept.multiPass ? 1 : 0, kept.quality,
                   mode, 0, kept.limitKbps > 0 ? KbpsToLibraryRate(kept.limitKbps) : 0);
  }
  const int width = 640, height = 360;
  // Four bytes a pixel: 640 * 360 * 4 = 921600. The cast comes first so that the product is
  // computed as size_t.
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
  DrawDemoFrame(frame, width, height, 20);
  const int report = OpenReport();
  const int accepted = SelectCodecParams(nullptr, nullptr, width, height, frame.data(), nullptr, nullptr);
  const std::string line = report >= 0 ? TakeReport(report, "image ") : std::string();
  // The report is closed and the library shut down before the result is examined, so a cancelled
  // dialog releases them too.
  CloseReport(report);
  UninitializeQT();
  if (accepted == 0) {
    std::puts("no settings chosen (cancelled, or no display available)");
    return 1;
  }
  std::string note;
  const std::string options = RecordOptionsFromDialog(line, &note);
  std::printf("settings accepted; the same settings for quorvel record:\n  %s\n", options.c_str());
  if (!note.empty()) std::printf("  (%s)\n", note.c_str());
  if (!save.empty()) {
    // ReadSettingsFile skips the first line as a comment and reads the second as options. A failed
    // save gives status 1 even though the options were already printed.
    if (!WriteSmallFile("settings", save, "# quorvel record --settings-file\n" + options + "\n")) return 1;
    std::printf("kept in %s: quorvel record --settings-file %s ...\n", save.c_str(), save.c_str());
  }
  return 0;
}

int TakeSoundSettingsOptions(int* argc, char** argv, SoundSettingsOptions* o) {
  // Arguments are compacted in place: kept never runs ahead of i, so nothing unread is
  // overwritten. When an option is repeated, the last value counts.
  int kept = 0;
  for (int i = 0; i < *argc; ++i) {
    std::string arg = argv[i];
    // From "--" on, everything is passed through untouched, the "--" included, so a later file
    // name may look like one of these options.
    if (arg == "--") {
      while (i < *argc) argv[kept++] = argv[i++];
      break;
    }
    std::string* target = nullptr;
    std::string name = arg.substr(0, arg.find('='));
    if (name == "--sound-settings") target = &o->load;
    if (name == "--save") target = &o->save;
    if (target == nullptr) {
      argv[kept++] = argv[i];
      continue;
    }
    // Only the first '=' separates, so "--save=a=b.txt" names the file "a=b.txt". Without one, the
    // next argument is the value, whatever it looks like.
    if (arg.find('=') != std::string::npos) {
      *target = arg.substr(arg.find('=') + 1);
    } else if (i + 1 < *argc) {
      *target = argv[++i];
    } else {
      std::fprintf(stderr, "quorvel convert: %s needs a value\n", name.c_str());
      return 2;
    }
  }
  *argc = kept;
  return -1;
}

// Covers a conversion that leaves before End; after End, report_ is -1 and nothing is closed
// twice.
SoundSettingsRun::~SoundSettingsRun() { CloseReport(report_); }

int SoundSettingsRun::Begin() {
  if (!options_.load.empty()) {
    std::string text;
    if (!ReadSmallFile("convert", options_.load, &text)) return 1;
    // The file holds the line convert printed, with or without the variable's name.
    std::string value;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      // Only the first line that is neither blank nor a comment counts; the rest of the file is
      // ignored.
      value = line.substr(first);
      break;
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    const std::string prefix = std::string(kSoundVariable) + "=";
    if (value.compare(0, prefix.size(), prefix) == 0) value = value.substr(prefix.size());
    // Blanks at both ends are already trimmed, so one found here lies inside the value, which
    // marks the line as something other than settings.
    if (value.empty() || value.find_first_of(" \t") != std::string::npos) {
      std::fprintf(stderr, "quorvel convert: the sound settings file %s holds no settings line (%s=...)\n",
                   options_.load.c_str(), kSoundVariable);
      return 1;
    }
    sys::SetVariable(kSoundVariable, value);
  }
  // A report that cannot be opened does not stop the conversion: End then finds no dialog line and
  // falls back on the variable.
  report_ = OpenReport();
  return 0;
}

int SoundSettingsRun::End() {
  const std::string line = report_ >= 0 ? TakeReport(report_, "") : std::string();
  CloseReport(report_);
  report_ = -1;
  std::string settings = line;
  if (settings.empty()) {
    // No dialog was shown: the settings came from the variable (or the file).
    const char* env = std::getenv(kSoundVariable);
    if (env != nullptr) settings = env;
  }
  // Neither a dialog nor the variable gave settings: nothing is saved, even with --save, and the
  // run still succeeds.
  if (settings.empty()) return 0;
  // Printed only for a fresh choice from the dialog; settings from the variable or a file are
  // known already.
  if (!line.empty()) std::printf("%s=%s\n", kSoundVariable, settings.c_str());
  if (!options_.save.empty()) {
    // Written with the variable's name in front, which Begin strips again when the file is loaded.
    if (!WriteSmallFile("convert", options_.save, std::string(kSoundVariable) + "=" + settings + "\n")) return 1;
    std::printf("kept in %s: quorvel convert --sound-settings %s ...\n", options_.save.c_str(), options_.save.c_str());
  }
  return 0;
}

}  // namespace quorvel::cli
