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

  // Releases what a test left behind and zeroes every field.
  static void ResetState() {
    SetupLogText(nullptr);
    LibraryState& s = libraryState;
    if (s.pixelBuffer != nullptr) {
      CVPixelBufferUnlockBaseAddress(s.pixelBuffer, 0);
      CVPixelBufferRelease(s.pixelBuffer);
    }
    std::free(s.planarFrame);
    if (s.movie != nullptr) DisposeMovie(s.movie);
    if (s.dataHandler != nullptr) CloseMovieStorage(s.dataHandler);
    if (s.dataRef != nullptr) DisposeHandle(s.dataRef);
    if (s.compressionSession != nullptr) ICMCompressionSessionRelease(s.compressionSession);
    if (s.sessionOptions != nullptr) ICMCompressionSessionOptionsRelease(s.sessionOptions);
    while (QTMLStartCount() > 0) TerminateQTML();
    s.qtInitCount = 0;
    s.qtInitialized = false;
    s.lastErrorQT = 0;
    s.sessionOptions = nullptr;
    s.compressionSession = nullptr;
    s.frameWidth = s.frameHeight = 0;
    s.expectedFrameRate = 0;
    s.dataRef = nullptr;
    s.dataRefType = 0;
    s.dataHandler = nullptr;
    s.movie = nullptr;
    s.videoTrack = nullptr;
    s.videoMedia = nullptr;
    s.mediaEditsOpen = false;
    s.pixelBuffer = nullptr;
    s.pixelBase = nullptr;
    s.pixelRowBytes = 0;
    s.planarFrame = nullptr;
    s.spanWidth = s.spanHeight = 0;
    s.passModeFlags = 0;
    s.multiPassSupported = false;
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
