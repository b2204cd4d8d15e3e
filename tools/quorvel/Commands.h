// The subcommands of quorvel. Each takes the arguments after its name and returns the
// process's exit status: 0 done, 1 failed, 2 wrong usage, 128 + N stopped by signal N.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::cli {

int Demo(int argc, char** argv);
int Record(int argc, char** argv);
int Capture(int argc, char** argv);
int Settings(int argc, char** argv);
int Convert(int argc, char** argv);
int Repair(int argc, char** argv);

// A frame of the demo animation (top-down BGRA, width x height).
void DrawDemoFrame(std::vector<std::uint8_t>& frame, int width, int height, long index);

// Log lines of the library (--verbose) go to standard error, each on its own line.
extern bool verboseLog;
void InstallLog();

}  // namespace quorvel::cli
