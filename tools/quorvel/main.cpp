// quorvel: records H.264 QuickTime movies through the library's C interface.
//
//   quorvel [--verbose] COMMAND [options]     (quorvel --help lists the commands)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "Finishing.h"
#include "Progress.h"
#include "Signals.h"
#include "quorvel.h"

extern "C" {
#include <libavutil/log.h>
}

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "unknown"
#endif

namespace quorvel::cli {

bool verboseLog = false;

namespace {

int QUORVEL_CALL IgnoreLine(const char*) { return 0; }

int QUORVEL_CALL PrintLine(const char* line) {
  Progress::Line(line);
  return 0;
}

// The subcommands, one line each.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};
constexpr Command kCommands[] = {
    {"demo", Demo, "demo OUT.mov                                  a generated animation"},
    {"record", Record, "record --size WxH --fps RATE [options] OUT.mov  raw BGRA frames from a file or stdin"},
    {"capture", Capture, "capture [--window ID | --region WxH+X+Y] [options] OUT.mov  an X11 screen"},
    {"flatten", FlattenCommand,
     "flatten MOVIE                                 a finished movie, in place, header first"},
    {"settings", Settings, "settings                                      the compression settings dialog"},
    {"convert", Convert, "convert SOURCE DEST.mov                       the sound of a file into a new movie"},
    {"repair", Repair, "repair FILE [OUT]                             an interrupted recording made a finished movie"},
};

void Usage(std::FILE* to) {
  std::fputs("usage: quorvel [--verbose] [--version] [--help] COMMAND [options]\n", to);
  for (const Command& c : kCommands) std::fprintf(to, "       quorvel %s\n", c.summary);
  std::fputs(
      "  --verbose   the library's log lines on standard error (may stand anywhere)\n"
      "  --version   the version of quorvel and its library\n"
      "  quorvel COMMAND --help shows the options of a command.\n",
      to);
}

}  // namespace

void InstallLog() { SetupLogText(verboseLog ? PrintLine : IgnoreLine); }

}  // namespace quorvel::cli

int main(int argc, char** argv) {
  using namespace quorvel::cli;
  InstallStopSignals();
  // --verbose may stand anywhere before a "--"; it is taken out before the command sees
  // its arguments.
  std::vector<char*> args;
  bool literal = false;
  for (int i = 1; i < argc; ++i) {
    if (!literal && std::strcmp(argv[i], "--") == 0) literal = true;
    if (!literal && std::strcmp(argv[i], "--verbose") == 0) {
      verboseLog = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  // ffmpeg's libraries, which the media layer reads and converts sound with, write their own
  // lines on standard error: those stay out of the output (with --verbose, their warnings
  // and errors show).
  av_log_set_level(verboseLog ? AV_LOG_WARNING : AV_LOG_QUIET);
  if (args.empty()) {
    Usage(stderr);
    return 2;
  }
  const std::string first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    Usage(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("quorvel %s\n", QUORVEL_VERSION);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (first == c.name) return c.run(static_cast<int>(args.size()) - 1, args.data() + 1);
  }
  std::fprintf(stderr, "quorvel: unknown command '%s'\n", first.c_str());
  Usage(stderr);
  return 2;
}
