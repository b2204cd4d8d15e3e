// quorvel convert: the sound of a sound file or movie into a new movie file, in the format
// chosen in the sound dialog (or QUORVEL_SOUND_SETTINGS where no dialog can be shown).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CliSystem.h"
#include "Commands.h"
#include "Options.h"
#include "Output.h"
#include "Recording.h"
#include "SettingsFile.h"
#include "Signals.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

constexpr char kConvertHelp[] =
    "usage: quorvel [--verbose] convert [-y] [--quiet] [--sound-settings FILE] [--save FILE] SOURCE DEST.mov\n"
    "Converts the sound of SOURCE (a sound file or a movie) into a new movie file, in the format\n"
    "chosen in the sound dialog, or set by QUORVEL_SOUND_SETTINGS (see the README) where no\n"
    "dialog can be shown.\n"
    "  -y, --overwrite     replace DEST if it exists (otherwise refused; asked on a terminal)\n"
    "  --quiet             no progress\n"
    "  --sound-settings FILE  the sound settings kept in FILE (a QUORVEL_SOUND_SETTINGS line)\n"
    "  --save FILE         keep the settings of an accepted dialog in FILE\n"
    "An accepted dialog prints its settings as a QUORVEL_SOUND_SETTINGS line.\n"
    "The movie is written beside DEST and replaces it only when whole: a conversion that fails\n"
    "or is cancelled leaves an existing DEST as it was.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "quorvel convert: %s\n(quorvel convert --help lists the options)\n", message.c_str());
  return 2;
}

// The progress of a long conversion on standard error: the time it has taken and what it
// has written, from a thread of its own while the library converts (the call reports no
// progress, and how large the result will be depends on the format chosen). Shown after two
// seconds, on a terminal as a live line, otherwise a line every five seconds.
class ConvertProgress {
 public:
  ConvertProgress(bool enabled, std::string source) : source_(std::move(source)), startWritten_(sys::BytesWritten()) {
    if (enabled && startWritten_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~ConvertProgress() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (drawn_) Write("\r\033[K");
  }
  ConvertProgress(const ConvertProgress&) = delete;
  ConvertProgress& operator=(const ConvertProgress&) = delete;

 private:
  static void Write(const std::string& text) {
    if (sys::WriteError(text.data(), text.size()) < 0) return;  // a closed stream is given up
  }
  void Run() {
    const bool terminal = sys::ErrorTakesLiveLine();
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto now = std::chrono::steady_clock::now();
      if (now - start < std::chrono::seconds(2) || now - last < std::chrono::milliseconds(terminal ? 500 : 5000)) {
        continue;
      }
      last = now;
      const double written = static_cast<double>(sys::BytesWritten() - startWritten_) / 1e6;
      const long seconds = static_cast<long>(std::chrono::duration<double>(now - start).count());
      char text[64];
      std::snprintf(text, sizeof text, ": %.1f MB written, %ld:%02ld", written, seconds / 60, seconds % 60);
      const std::string line = "converting " + source_ + text;
      if (terminal) {
        Write("\r\033[K" + line);
        drawn_ = true;
      } else {
        Write(line + "\n");
      }
    }
  }

  std::string source_;
  long long startWritten_;
  std::atomic<bool> done_{false};
  bool drawn_ = false;
  std::thread thread_;
};

// Whether the sound dialog may have been shown: no settings in the environment and a display.
bool DialogPossible() {
  const char* settings = std::getenv("QUORVEL_SOUND_SETTINGS");
  return (settings == nullptr || settings[0] == '\0') && sys::DisplayAvailable();
}

}  // namespace

int Convert(int argc, char** argv) {
  SoundSettingsOptions kept;
  if (const int status = TakeSoundSettingsOptions(&argc, argv, &kept); status >= 0) return status;
  SoundSettingsRun keep(kept);
  ArgReader args("convert", argc, argv);
  bool overwrite = false;
  bool quiet = false;
  std::string files[2];
  int fileCount = 0;
  while (args.Next()) {
    if (!args.IsOption()) {
      if (fileCount == 2) return UsageError("unexpected argument '" + args.arg() + "': give SOURCE and DEST");
      files[fileCount++] = args.arg();
    } else if (args.Is("--help") || args.Is("-h")) {
      std::fputs(kConvertHelp, stdout);
      return 0;
    } else if (args.Is("-y") || args.Is("--overwrite")) {
      if (args.RefuseValue()) return 2;
      overwrite = true;
    } else if (args.Is("--quiet")) {
      if (args.RefuseValue()) return 2;
      quiet = true;
    } else {
      return UsageError("unknown option " + args.arg());
    }
  }
  if (fileCount != 2) return UsageError(fileCount == 0 ? "no SOURCE and DEST given" : "no DEST given");
  const std::string& source = files[0];

  // The source first: what cannot be converted is said before anything is asked or made.
  const std::string sourcePath = ResolvePath(source);
  if (const std::string problem =
          sourcePath.empty() ? "cannot read the current directory" : SoundFileProblem(sourcePath, false);
      !problem.empty()) {
    std::fprintf(stderr, "quorvel convert: %s: %s\n", source.c_str(), problem.c_str());
    return 1;
  }
  sys::Info sourceInfo;
  if (!sys::InfoAt(sourcePath, true, &sourceInfo)) {
    std::fprintf(stderr, "quorvel convert: %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }
  // The destination as record's output: refused with the reason, asked for or -y when it
  // exists, never the source, written beside and moved over it when whole.
  OutputRules rules;
  rules.overwrite = overwrite;
  rules.ask = sys::InputIsTerminal() && sys::ErrorIsTerminal();
  rules.input = &sourceInfo;
  OutputFile output;
  if (!PrepareOutput("convert", files[1], rules, &output)) return StopSignal() != 0 ? StopStatus(StopSignal()) : 1;
  SetAbortCleanup(output.writePath, "");
  InstallLog();
  if (InitializeQT() == 0) {
    DiscardOutput(output);
    std::fprintf(stderr, "quorvel convert: starting the media layer failed (error %d)\n", GetLastErrorQT());
    return 1;
  }
  if (keep.Begin() != 0) {
    UninitializeQT();
    DiscardOutput(output);
    return 1;
  }
  int result = 0;
  {
    ConvertProgress progress(!quiet, source);
    result = ConvertMP3ToAAC(sourcePath.c_str(), output.writePath.c_str());
  }
  UninitializeQT();
  SetAbortCleanup("", "");
  // The library says nothing of the outcome: the file tells. It was made empty beside DEST;
  // a conversion leaves a movie there.
  sys::Info after;
  const bool written =
      sys::InfoAt(output.writePath, true, &after) && after.kind == sys::Kind::regular && after.size > 0;
  if (StopSignal() != 0) {
    DiscardOutput(output);
    std::fprintf(stderr, "quorvel convert: stopped by %s: nothing converted; %s was not touched\n",
                 SignalName(StopSignal()), output.given.c_str());
    return StopStatus(StopSignal());
  }
  if (result == 0 || !written) {
    DiscardOutput(output);
    if (result == 0) {
      std::fprintf(stderr, "quorvel convert: the sound conversion is not available for %s\n", source.c_str());
    } else if (DialogPossible()) {
      std::fprintf(stderr,
                   "quorvel convert: nothing converted: the sound dialog was cancelled, or converting %s failed; %s "
                   "was not touched\n",
                   source.c_str(), output.given.c_str());
    } else {
      std::fprintf(stderr, "quorvel convert: converting %s into the chosen sound format failed; %s was not touched\n",
                   source.c_str(), output.given.c_str());
    }
    return 1;
  }
  if (!CommitOutput("convert", output)) return 1;
  return keep.End();
}

}  // namespace quorvel::cli
