// quorvel settings: the compression settings dialog on a generated frame.
#include <cstdio>
#include <cstring>
#include <vector>

#include "Commands.h"
#include "quorvel.h"

namespace quorvel::cli {

namespace {

constexpr char kSettingsHelp[] =
    "usage: quorvel [--verbose] settings\n"
    "Shows the compression settings dialog with a generated 640x360 frame as its preview and\n"
    "says whether the settings were accepted (exit status 0) or not (1: cancelled, or no display).\n";

}  // namespace

int Settings(int argc, char** argv) {
  if (argc != 0) {
    const bool help = argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0);
    if (!help) std::fprintf(stderr, "quorvel settings: unexpected argument '%s'\n", argv[0]);
    std::fputs(kSettingsHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  InstallLog();
  if (InitializeQT() == 0) {
    std::fprintf(stderr, "quorvel settings: starting the media layer failed [%d]\n", GetLastErrorQT());
    return 1;
  }
  const int width = 640, height = 360;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
  DrawDemoFrame(frame, width, height, 20);
  const int accepted = SelectCodecParams(nullptr, nullptr, width, height, frame.data(), nullptr, nullptr);
  std::puts(accepted != 0 ? "settings accepted" : "no settings chosen (cancelled, or no display available)");
  UninitializeQT();
  return accepted != 0 ? 0 : 1;
}

}  // namespace quorvel::cli
