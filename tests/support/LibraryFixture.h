// Test fixture for driving the library's exports in process: captures the log lines and
// puts the process-wide state back to its load-time values after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame/LibraryState.h"
#include "platform/MacMemory.h"
#include "platform/QTML.h"
#include "platform/testing/StartupSeam.h"
#include "quorvel.h"

class LibraryFixture : public ::testing::Test {
 public:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static int QUORVEL_CALL Capture(const char* line) {
    Lines().emplace_back(line);
    return 0;
  }

 protected:
  void SetUp() override {
    ResetState();
    SetupLogText(Capture);
    Lines().clear();
  }
  void TearDown() override { ResetState(); }

  // Releases what a test left behind, puts the library's state back to its load-time values
  // and stops the media layer.
  static void ResetState() {
    quorvel::libraryState.Reset();
    while (QTMLStartCount() > 0) TerminateQTML();
    SetStartupOutcome(nullptr);
    ResetStartupCalls();
    CleatLastErrorQT();
  }

  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines;
    lines.swap(Lines());
    return lines;
  }
};
