// quorvel capture records X11 screens and PulseAudio sound: a Linux command.
#include <cstdio>

#include "Commands.h"

namespace quorvel::cli {

int Capture(int, char**) {
  std::fputs(
      "quorvel capture: not available on Windows: it records X11 screens; quorvel record takes frames from a "
      "file or a pipe\n",
      stderr);
  return 2;
}

}  // namespace quorvel::cli
