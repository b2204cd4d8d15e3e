// quorvel record: raw BGRA frames from a file or standard input into an H.264 movie.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CliSystem.h"
#include "Commands.h"
#include "Finishing.h"
#include "FrameSource.h"
#include "Options.h"
#include "Output.h"
#include "Progress.h"
#include "RecordPasses.h"
#include "Recording.h"
#include "SettingsFile.h"
#include "Signals.h"

namespace quorvel::cli {
namespace {

constexpr char kRecordHelp[] =
    "usage: quorvel [--verbose] record --size WxH --fps RATE [options] OUT.mov\n"
    "Reads raw BGRA frames (4 bytes a pixel, rows top-down as ffmpeg -f rawvideo -pix_fmt bgra\n"
    "writes them) and records them as an H.264 QuickTime movie.\n"
    "  --input FILE        read frames from FILE (default: standard input)\n"
    "  --size WxH          frame size in pixels (required)\n"
    "  --fps RATE          frames per second: 30, 29.97 or 30000/1001 (required)\n"
    "  --bottom-up         the frames' rows are stored bottom-up\n"
    "  --quality Q         least, low, normal (default), high or max\n"
    "  --keyframes N       at most N frames between key frames (default: 250)\n"
    "  --bitrate KBPS      average data rate in kilobits per second\n"
    "  --limit KBPS        data rate no second of the movie may exceed, in kilobits per second\n"
    "  --multipass         analyse all frames first, then encode them (needs --bitrate or a quality)\n"
    "  --audio FILE        add the sound of FILE (MP3, AAC, WAV, ... or a movie with one sound track)\n"
    "  --shortest          cut a sound longer than the video at the video's end\n"
    "  --settings          choose the settings in the compression settings dialog, with the first\n"
    "                      frame as its preview, opened at --fps and the options given\n"
    "  --settings-file F   the options kept by quorvel settings --save F (later options win)\n"
    "  --allow-partial     record a file whose length is not a whole number of frames (the\n"
    "                      incomplete last frame is left out)\n"
    "  -y, --overwrite     replace OUT if it exists (otherwise refused; asked on a terminal)\n"
    "  --quiet             no progress\n"
    "  --verbose           the library's log lines on standard error\n"
    "The movie is written beside OUT and replaces it only when finished: a recording that fails\n"
    "leaves an existing OUT as it was.\n"
    "Ctrl-C (SIGINT), SIGTERM or SIGHUP finish the movie with the frames recorded so far and exit\n"
    "with 130, 143 or 129; a second one aborts at once and leaves nothing. A multi-pass recording\n"
    "cannot be finished during its analysis pass: stopped there it leaves nothing (and OUT as it\n"
    "was); stopped during the encoding pass it finishes with the frames encoded so far.\n";

// Returns the exit status 2 so that a caller can print the message and leave in one statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "quorvel record: %s\n(quorvel record --help lists the options)\n", message.c_str());
  return 2;
}

// Frame sizes a file of `bytes` bytes holds whole: the given width or height kept, and a
// few common sizes; at most `limit` of them.
std::string SizesThatFit(long long bytes, int width, int height) {
  std::vector<std::string> fits;
  auto fit = [&](long long w, long long h) {
    // A size fits when the length is a multiple of its frame: 3686400 bytes hold one 1280x720
    // frame or three of 640x480 (1228800 each). The 32767 bound also keeps the product far inside
    // long long.
    if (w <= 0 || h <= 0 || w > 32767 || h > 32767 || bytes % (w * h * 4) != 0) return;
    const std::string text = std::to_string(w) + "x" + std::to_string(h);
    for (const std::string& f : fits) {
      if (f == text) return;
    }
    // The search loop below tests the count once per round of four calls, so the cap has to hold
    // here as well.
    if (fits.size() < 6) fits.push_back(text);
  };
  static const int kCommon[][2] = {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}, {1024, 768},
                                   {854, 480},   {720, 576},   {720, 480},   {640, 480},  {640, 360},
                                   {352, 288},   {320, 240},   {176, 144}};
  for (const auto& c : kCommon) fit(c[0], c[1]);
  // The same width with another height, and the same height with another width, closest first.
  for (int d = 1; d < 4096 && fits.size() < 6; ++d) {
    // For 640x480 the first round tries 640x479, 640x481, 639x480 and 641x480; heights or widths
    // that drop to zero or below are turned away by fit.
    fit(width, height - d);
    fit(width, height + d);
    fit(width - d, height);
    fit(width + d, height);
  }
  std::string text;
  for (const std::string& f : fits) text += (text.empty() ? "" : ", ") + f;
  return text.empty() ? "none near this size" : text;
}

// What the command line asks for. settings goes on to the Recording, the other fields steer Record
// itself; hasFps tells a rate that was given from the default one.
struct RecordOptions {
  RecordSettings settings;
  bool bottomUp = false;
  bool quiet = false;
  bool overwrite = false;
  bool allowPartial = false;
  bool dialog = false;
  bool hasFps = false;
  std::string input;
  std::string output;
  std::string audio;
};

// Parses the arguments; -1 to go on, otherwise the exit status.
int ParseRecordOptions(int argc, char** argv, RecordOptions* o) {
  ArgReader args("record", argc, argv);
  RecordSettings& s = o->settings;
  while (args.Next()) {
    if (!args.IsOption()) {
      // A lone "-" and whatever follows "--" are not options either, so they arrive here as the
      // output name.
      if (!o->output.empty()) {
        return UsageError("unexpected argument '" + args.arg() + "': the output is already " + o->output);
      }
      o->output = args.arg();
      continue;
    }
    auto flag = [&](bool* value) {
      // For "--quiet=x" RefuseValue has already written the message, so callers of flag only
      // return 2.
      if (args.RefuseValue()) return false;
      *value = true;
      return true;
    };
    const char* v = nullptr;
    // Help ends the parse at once, before the required options are checked. Its status is 0, which
    // is why "go on" has to be a negative number.
    if (args.Is("--help") || args.Is("-h")) {
      std::fputs(kRecordHelp, stdout);
      return 0;
    } else if (args.Is("--size")) {
      if ((v = args.Value()) == nullptr) return 2;
      if (!ParseSize(v, &s.width, &s.height)) return UsageError("--size takes WIDTHxHEIGHT, each 1 to 32767");
    } else if (args.Is("--fps")) {
      if ((v = args.Value()) == nullptr) return 2;
      // The range is tested only after ParseRate succeeds, so a half-parsed rate is never judged;
      // both bounds themselves are accepted.
      if (!ParseRate(v, &s.fps) || s.fps.value() < kMinFps || s.fps.value() > kMaxFps) {
        return UsageError("--fps " + std::string(v) + ": takes a rate " + kFpsBounds);
      }
      o->hasFps = true;
    } else if (const int taken = ParseEncodingOption(args, &s, &o->audio); taken >= 0) {
      // A negative result means the option is not one of the encoding options and the chain goes
      // on; 0 means it was taken, anything above is the exit status.
      if (taken != 0) return taken;
    } else if (args.Is("--input")) {
      if ((v = args.Value()) == nullptr) return 2;
      o->input = v;
    } else if (args.Is("--multipass")) {
      if (!flag(&s.multiPass)) return 2;
    } else if (args.Is("--bottom-up")) {
      if (!flag(&o->bottomUp)) return 2;
    } else if (args.Is("--quiet")) {
      if (!flag(&o->quiet)) return 2;
    } else if (args.Is("-y") || args.Is("--overwrite")) {
      if (!flag(&o->overwrite)) return 2;
    } else if (args.Is("--allow-partial")) {
      if (!flag(&o->allowPartial)) return 2;
    } else if (args.Is("--settings")) {
      if (!flag(&o->dialog)) return 2;
    } else if (args.Is("--settings-file")) {
      // The file is read at its place among the arguments, so options after it can overwrite what
      // it put into s. hasFps is passed along to let a rate from the file meet the --fps
      // requirement.
      if ((v = args.Value()) == nullptr || ReadSettingsFile("record", v, &s, &o->hasFps) != 0) return 2;
    } else {
      return UsageError("unknown option " + args.arg());
    }
  }
  // These checks wait until all arguments are read, because options may come in any order and
  // values may also come from a settings file.
  if (s.width == 0) return UsageError("--size is required");
  if (!o->hasFps) return UsageError("--fps is required");
  if (o->output.empty()) return UsageError("no output file");
  if (s.bitrateKbps > 0 && s.limitKbps > 0) return UsageError("give --bitrate or --limit, not both");
  return -1;
}

// A private folder for the multi-pass files (the library makes its quorvel-passes-* folder
// under TMPDIR), so that an abort can remove whatever is in it, and a run killed outright
// leaves it for the next run to remove.
std::string MakePrivateTemporaryFolder() {
  std::string name = MakePrivateFolder();
  // Set only after the folder exists: MakePrivateFolder itself starts from the temporary folder in
  // force, and a private folder made later lands inside this one. On failure the setting stays as
  // it was.
  if (!name.empty()) sys::SetTemporaryFolder(name);
  return name;
}

}  // namespace

// Checks options, sound, input and output before recording, so a refusal there costs no work. The
// recording then runs in a block of its own, the shared cleanup follows, and only after that is
// the partial file moved into place, kept for repair or removed. A signal that stopped the run
// decides the exit status, except when the finished movie cannot be moved into place.
int Record(int argc, char** argv) {
  RecordOptions o;
  if (int status = ParseRecordOptions(argc, argv, &o); status >= 0) return status;
  RecordSettings& s = o.settings;
  // The cast comes first so that the product is not computed in int: 32767x32767 needs 4294705156
  // bytes.
  const std::size_t frameBytes = static_cast<std::size_t>(s.width) * s.height * 4;
  // The sound file is looked at before anything is recorded, by the path the library opens.
  std::string audio;
  if (!CheckSoundOption("record", o.audio, &audio)) return 1;

  const sys::Handle standardInput = sys::StandardInput();
  sys::Handle in = standardInput;
  // "--input -" means standard input, the same as leaving the option out.
  if (!o.input.empty() && o.input != "-") {
    in = sys::OpenForReading(o.input, true);
    if (in == sys::kNoFile) {
      std::fprintf(stderr, "quorvel record: cannot open %s: %s\n", o.input.c_str(), std::strerror(errno));
      return 1;
    }
  }
  sys::Info inputInfo;
  const bool inputKnown = sys::InfoOf(in, &inputInfo);
  const bool inputIsFile = inputKnown && inputInfo.kind == sys::Kind::regular;
  const char* inputName = in == standardInput ? "standard input" : o.input.c_str();
  // Only a regular file has a length to test in advance; a pipe or terminal skips this check.
  if (inputIsFile && inputInfo.size % static_cast<long long>(frameBytes) != 0 && !o.allowPartial) {
    std::fprintf(stderr,
                 "quorvel record: %s has %lld bytes, not a whole number of %dx%d frames (%zu bytes each);\n"
                 "  sizes that fit: %s (or give --allow-partial to leave the incomplete last frame out)\n",
                 inputName, inputInfo.size, s.width, s.height, frameBytes,
                 SizesThatFit(inputInfo.size, s.width, s.height).c_str());
    return 1;
  }

  OutputRules rules;
  rules.overwrite = o.overwrite;
  // The answer to the overwrite question is read from standard input, so it may be asked only when
  // the frames come from elsewhere and a terminal is at both ends.
  rules.ask = in != standardInput && sys::InputIsTerminal() && sys::ErrorIsTerminal();
  // Device and file number from this information let PrepareOutput recognise the input even under
  // another path or through a link.
  rules.input = inputKnown ? &inputInfo : nullptr;
  OutputFile output;
  // Ctrl-C at the overwrite question also makes PrepareOutput fail; the stop status then takes the
  // place of the plain 1.
  if (!PrepareOutput("record", o.output, rules, &output)) return StopSignal() != 0 ? StopStatus(StopSignal()) : 1;

  std::string privateFolder;
  if (s.multiPass) {
    privateFolder = MakePrivateTemporaryFolder();
    if (privateFolder.empty()) {
      DiscardOutput(output);
      std::fprintf(stderr, "quorvel record: cannot make a temporary folder for the passes: %s\n", std::strerror(errno));
      return 1;
    }
  }
  // PrepareOutput has already created the partial file, so from here an abort has both it and the
  // folder to remove.
  SetAbortCleanup(output.writePath, privateFolder);
  InstallLog();

  // The division drops an incomplete last frame. A total of 0 makes Progress leave out the
  // percentage and the time left.
  const long totalFrames = inputIsFile ? static_cast<long>(inputInfo.size / static_cast<long long>(frameBytes)) : 0;
  // Frames reach the library bottom-up, as it takes them: a top-down input's rows are
  // turned over as they are read.
  FrameSource frames(in, frameBytes, static_cast<std::size_t>(s.width) * 4, !o.bottomUp);
  std::vector<std::uint8_t> dialogFrame;
  if (o.dialog) {
    // The dialog shows the first frame, which is then read again as the recording's first.
    const std::uint8_t* first = nullptr;
    if (frames.Next(&first) != FrameSource::Result::kFrame) {
      // This return bypasses the shared cleanup further down, so it has to undo everything made so
      // far itself.
      if (in != standardInput) sys::Close(in);
      SetAbortCleanup("", "");
      if (!privateFolder.empty()) RemovePrivateFolder(privateFolder);
      DiscardOutput(output);
      std::fprintf(stderr, "quorvel record: no frames in the input\n");
      return 1;
    }
    dialogFrame.assign(first, first + frameBytes);
    frames.Unread();
    // s holds only a pointer, so dialogFrame is declared outside the block below and outlives the
    // Recording.
    s.dialogFrame = &dialogFrame;
  }
  int status = 0;
  long recorded = 0;
  int videoTime = 0;
  PassOutcome passes;
  bool soundMissing = false;
  bool keptForRepair = false;
  {
    // Leaving this block destroys the Progress, which clears its live line, and then the
    // Recording. Both must be gone before the folder is removed, the file is moved and plain
    // messages are printed.
    Recording recording("record", s, output.writePath);
    status = recording.Begin();
    // Keeping has to start before RunPasses reads a frame, since piped input cannot be read a
    // second time.
    if (status == 0 && recording.multiPass() && !frames.KeepForLaterPasses()) {
      Progress::Line("quorvel record: cannot create a temporary file for the passes: " +
                     std::string(std::strerror(errno)));
      status = 1;
    }
    // Created after Begin, so the first pass's clock does not count the time spent there.
    Progress progress(!o.quiet, s.fps, totalFrames, recording.multiPass() ? 2 : 1);
    if (status == 0) {
      passes = RunPasses(recording, frames, progress, inputName);
      status = passes.status;
    }
    const bool analysisStopped = passes.analysisStopped;
    // The sound goes in after the frames and before Finish. If that fails, only soundMissing is
    // set: the movie is still finished and put in place, and the exit status becomes 1.
    if (status == 0 && !analysisStopped && !audio.empty()) soundMissing = !recording.AddSound(audio, o.output);
    if (status == 0 && !analysisStopped) status = recording.Finish();
    // Copied out here because the Recording ends with the block, while the messages below still
    // need these values.
    recorded = recording.frames();
    videoTime = recording.recordedTime();
    keptForRepair = status != 0 && recording.keptForRepair();
  }
  const int stoppedBy = passes.stoppedBy;
  if (in != standardInput) sys::Close(in);
  frames.DropKept();
  if (!privateFolder.empty()) RemovePrivateFolder(privateFolder);
  // Withdrawn before the partial file is moved, kept or discarded, since from here on this
  // function alone decides what becomes of it.
  SetAbortCleanup("", "");

  // Tested before status, which may be 0 here although Finish was never called; otherwise the
  // unfinished file would replace OUT.
  if (passes.analysisStopped) {
    DiscardOutput(output);
    std::fprintf(stderr,
                 "quorvel record: %s during the analysis pass: nothing recorded (a multi-pass movie cannot be "
                 "finished before its encoding pass has frames); %s is as it was\n",
                 SignalName(stoppedBy), o.output.c_str());
    return StopStatus(stoppedBy);
  }
  if (status != 0) {
    // A file kept for repair stays under its partial name, and OUT is not touched in either case.
    if (keptForRepair) {
      SayKeptForRepair("record", output);
    } else {
      DiscardOutput(output);
    }
    return stoppedBy != 0 ? StopStatus(stoppedBy) : status;
  }
  // If the move fails, the finished movie stays under its partial name, which CommitOutput
  // reports.
  if (!CommitOutput("record", output)) return 1;
  if (stoppedBy != 0) {
    std::fprintf(stderr, "quorvel record: stopped by %s: %s holds the %ld frames recorded (%.3f s of video)\n",
                 SignalName(stoppedBy), o.output.c_str(), recorded, static_cast<double>(videoTime) / 1000.0);
  }
  SayMovieLength("record", o.output, videoTime, s.shortest);
  // The movie is complete and in place, yet the caller still learns from the status that a signal
  // cut it short.
  if (stoppedBy != 0) return StopStatus(stoppedBy);
  return soundMissing || passes.outOfTime ? 1 : 0;
}

}  // namespace quorvel::cli
