// quorvel demo: about five seconds of a generated animation, no input needed. It replaces
// its own output, so the same command can be run again.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Commands.h"
#include "Finishing.h"
#include "Output.h"
#include "Progress.h"
#include "Recording.h"
#include "Signals.h"

namespace quorvel::cli {
namespace {

constexpr char kDemoHelp[] =
    "usage: quorvel [--verbose] demo OUT.mov\n"
    "Records about five seconds of a generated 1280x720 animation at 30 frames per second,\n"
    "with a chime as its sound track, and flattens the movie; replaces OUT.mov if it exists.\n";

}  // namespace

// A moving colour gradient with a bright square bouncing across it.
void DrawDemoFrame(std::vector<std::uint8_t>& frame, int width, int height, long index) {
  // At 720 rows the square is 144 high and span is 1136, so travel counts up to 2271 and folds
  // back: index 100 gives 1200, and 2 * 1136 - 1200 puts squareX at 1072, already moving left.
  const int squareSize = height / 5;
  const int span = width - squareSize;
  const long travel = (index * 12) % (2 * span);
  const int squareX = static_cast<int>(travel < span ? travel : 2 * span - travel);
  // The sine swings around the centred position by a quarter of the height: with 720 rows squareY
  // stays within 288 ± 180, so the square never leaves the picture vertically.
  const int squareY =
      static_cast<int>((height - squareSize) / 2 + (height / 4) * std::sin(static_cast<double>(index) / 9.0));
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
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::fputs(kDemoHelp, stdout);
    return 0;
  }
  // The count is tested first, so argv[0] is read only when there is exactly one argument. A name
  // starting with a dash is refused, which also means FlattenCommand below cannot take it for a
  // help option.
  if (argc != 1 || argv[0][0] == '-') {
    std::fprintf(stderr, "quorvel demo: %s\n%s", argc == 0 ? "no output file" : "takes one output file", kDemoHelp);
    return 2;
  }
  RecordSettings settings;
  settings.width = 1280;
  settings.height = 720;
  settings.fps = Rate{30, 1};
  OutputRules rules;
  rules.overwrite = true;
  OutputFile output;
  if (!PrepareOutput("demo", argv[0], rules, &output)) return 1;
  SetAbortCleanup(output.writePath, "");
  InstallLog();
  constexpr long kFrames = 150;
  int status = 0;
  {
    Recording recording("demo", settings, output.writePath);
    status = recording.Begin();
    Progress progress(true, settings.fps, kFrames, 1);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(settings.width) * settings.height * 4);
    if (status == 0) status = recording.BeginPass();
    // A stop signal ends the loop with status still 0, so the frames recorded so far are finished
    // and committed like a whole movie; only the flattening is left out, and the signal's status
    // is returned.
    for (long i = 0; status == 0 && i < kFrames && StopSignal() == 0; ++i) {
      DrawDemoFrame(frame, settings.width, settings.height, i);
      status = recording.Frame(i, frame.data());
      progress.Frame(1, i + 1);
    }
    bool another = false;
    if (status == 0) progress.PassDone(1, recording.frames());
    if (status == 0) status = recording.EndPass(&another);
    // The tone has to come before Finish, while the recording can still take a sound track; 150
    // frames at 30 per second make it 5 seconds long.
    if (status == 0) status = AddDemoTone(static_cast<double>(kFrames) / settings.fps.value());
    if (status == 0) status = recording.Finish();
  }
  // The block above has ended, so progress and recording are already destroyed when the output
  // file is discarded or committed.
  SetAbortCleanup("", "");
  if (status != 0) {
    DiscardOutput(output);
    return status;
  }
  if (!CommitOutput("demo", output)) return 1;
  if (StopSignal() != 0) return StopStatus(StopSignal());
  // Flattening works on the final name, so it has to follow CommitOutput.
  return FlattenCommand(1, argv);
}

}  // namespace quorvel::cli
