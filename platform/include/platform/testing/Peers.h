// Tests that check our files with a peer program (ffmpeg, ffprobe, GStreamer, lame, Xvfb,
// xdotool, Chromium): one way for a peer that is not installed. On a developer's machine the
// test is skipped with the reason; in continuous integration (CI=true), where
// scripts/install-deps.sh has installed every peer, it fails. The shell tests do the same
// through tests/support/peers.sh.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::testing {

inline bool PeersRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace quorvel::testing

// Ends the test (or its SetUp): skipped on a developer's machine, failed under CI=true.
#define QUORVEL_PEER_MISSING(reason)                                          \
  do {                                                                        \
    if (::quorvel::testing::PeersRequired()) {                                \
      GTEST_FAIL() << (reason) << " (CI=true: every peer must be installed)"; \
    }                                                                         \
    GTEST_SKIP() << (reason);                                                 \
  } while (0)
