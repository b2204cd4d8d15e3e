// Helpers for recordings driven in process: a private temporary directory, generated host
// frames, and the whole chain of calls of one recording.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "quorvel.h"

// A temporary directory removed with everything in it at the end of its scope.
using quorvel::testing::TempDir;

// A host frame (bottom-up BGRA): four flat quadrants of known colours and a moving bar,
// so that both flat patches and motion are present.
inline std::vector<std::uint8_t> HostFrame(int width, int height, int index) {
  static const std::uint8_t kQuadrants[4][3] = {{40, 40, 200}, {40, 200, 40}, {200, 40, 40}, {128, 128, 128}};
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = frame.data() + static_cast<std::size_t>(height - 1 - y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const int q = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
      const bool bar = ((x + index * 3) % width) < width / 16 && y > height / 8 && y < height / 4;
      for (int c = 0; c < 3; ++c) row[x * 4 + c] = bar ? 250 : kQuadrants[q][c];
      row[x * 4 + 3] = 0;
    }
  }
  return frame;
}

struct RecordingPlan {
  int width = 64;
  int height = 48;
  int frames = 20;
  int quality = 0x200;
  int dataRateMode = 0;
  int averageRate = 0;  // units of 1024 bytes per second
  int limitRate = 0;
  bool multiPass = false;
  std::vector<int> times;  // display times; empty: every 33 ms
  // Runs after the last pass, while the media edit span is still open (to add sound, say);
  // false fails the recording.
  std::function<bool()> beforeEnd;
};

// Records plan into path through the exports; returns false (with the failing step in
// *failedStep) when a call fails.
inline bool RecordMovie(const RecordingPlan& plan, const std::string& path, std::string* failedStep = nullptr) {
  auto fail = [&](const char* step) {
    if (failedStep != nullptr) *failedStep = std::string(step) + " error " + std::to_string(GetLastErrorQT());
    return false;
  };
  if (InitializeQT() == 0) return fail("InitializeQT");
  bool ok = false;
  do {
    if (SetCodecParams(nullptr, nullptr, 30 << 16, 30, plan.averageRate, plan.multiPass ? 1 : 0, plan.quality,
                       plan.dataRateMode, 0, plan.limitRate) == 0) {
      fail("SetCodecParams");
      break;
    }
    if (CreateCompressionSession(plan.width, plan.height) == 0) {
      fail("CreateCompressionSession");
      break;
    }
    if (CreateMovieFileQT(const_cast<char*>(path.c_str())) == 0) {
      fail("CreateMovieFileQT");
      break;
    }
    if (BeginMediaEditsQT(0) == 0) {
      fail("BeginMediaEditsQT");
      break;
    }
    const bool multi = MultipassYES() != 0;
    bool framesOk = true;
    for (int pass = 0; framesOk && pass < 4; ++pass) {
      if (multi && BeginPassQT() == 0) {
        framesOk = fail("BeginPassQT");
        break;
      }
      for (int i = 0; i < plan.frames; ++i) {
        const int time = plan.times.empty() ? i * 33 : plan.times[static_cast<std::size_t>(i)];
        const int next =
            plan.times.empty() || i + 1 == plan.frames ? time + 33 : plan.times[static_cast<std::size_t>(i) + 1];
        std::vector<std::uint8_t> frame = HostFrame(plan.width, plan.height, i);
        // A call that succeeds has recorded no error either.
        if (CompressFrame(time, next - time, frame.data()) == 0 || GetLastErrorQT() != 0) {
          framesOk = fail("CompressFrame");
          break;
        }
      }
      if (!framesOk || AnotherPassRequired() == 0) break;
    }
    if (framesOk && GetLastErrorQT() != 0) framesOk = fail("AnotherPassRequired");
    if (framesOk && plan.beforeEnd && !plan.beforeEnd()) framesOk = fail("beforeEnd");
    EndMediaEditsQT();
    if (framesOk && GetLastErrorQT() != 0) framesOk = fail("EndMediaEditsQT");
    ok = framesOk;
  } while (false);
  CloseMovieFileQT();
  DestroyCompressionSession();
  UninitializeQT();
  return ok;
}
