// Running the peers (ffmpeg, ffprobe, GStreamer) and reading files back, for the tests that
// check what they decode: the names these tests use for the shared test support.
#pragma once

#include <string>

#include "platform/testing/TestSupport.h"

namespace quorvel::test {

// Runs command through the shell, its output thrown away; true when it exits 0.
inline bool Shell(const std::string& command) { return testing::RunQuietly(command); }

// What command writes on its standard output.
inline std::string Output(const std::string& command) { return testing::RunCommand(command); }

// The bytes of the file at path (empty when it cannot be read).
inline std::string Contents(const std::string& path) { return testing::FileContents(path); }

}  // namespace quorvel::test
