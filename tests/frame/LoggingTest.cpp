// The log hook: installing and removing the callback, DoLogging's lines, long lines.
#include <atomic>
#include <thread>

#include "frame/Logging.h"
#include "support/LibraryFixture.h"

using namespace quorvel;

namespace {

using LineList = std::vector<std::string>;

TEST_F(LibraryFixture, SetupLogTextInstallsRemovesAndReinstalls) {
  EXPECT_EQ(SetupLogText(nullptr), nullptr);
  DoLogging(const_cast<char*>("ignored"));
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(LogMessage("%s", "x"), 0);

  EXPECT_EQ(SetupLogText(Capture), &Capture);
  DoLogging(nullptr);
  DoLogging(const_cast<char*>("any text at all"));
  EXPECT_EQ(TakeLines(), (LineList{"?DoLogging@@YGXPAD@Z enter", "?DoLogging@@YGXPAD@Z exit",
                                "?DoLogging@@YGXPAD@Z enter", "?DoLogging@@YGXPAD@Z exit"}));
}

TEST_F(LibraryFixture, LongLinesAreCutAt16383Characters) {
  const std::string text(20000, 'q');
  LogMessage("%s", text.c_str());
  LogMessage("%s", std::string(16383, 'r').c_str());
  LineList lines = TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(16383, 'q'));
  EXPECT_EQ(lines[1], std::string(16383, 'r'));
}

TEST_F(LibraryFixture, CallbackResultIsPassedBack) {
  SetupLogText([](const char*) QUORVEL_CALL -> int { return 42; });
  EXPECT_EQ(LogMessage("%d", 1), 42);
}

// SetupLogText has no call frame: a host may swap callbacks on one thread while a call on
// another writes its lines. Each line reaches one callback whole (with ThreadSanitizer the
// swap and the line's read of the callback must not race).
std::atomic<int> wholeLines{0};
std::atomic<int> brokenLines{0};
int QUORVEL_CALL CountLine(const char* line) {
  const std::string text = line;
  (text == "?DoLogging@@YGXPAD@Z enter" || text == "?DoLogging@@YGXPAD@Z exit" ? wholeLines : brokenLines) += 1;
  return 0;
}
int QUORVEL_CALL CountLineToo(const char* line) { return CountLine(line); }

TEST_F(LibraryFixture, CallbackSwappedDuringAnotherThreadsLines) {
  wholeLines = 0;
  brokenLines = 0;
  std::atomic<bool> done{false};
  std::atomic<bool> swapping{false};
  std::thread swapper([&] {
    for (int i = 0; !done; ++i) {
      SetupLogText(i % 3 == 2 ? nullptr : (i % 3 == 0 ? CountLine : CountLineToo));
      swapping = true;
    }
  });
  // The lines start once the swaps have, and go on until some reached a swapped callback: a
  // thread slow to start, or paused while no callback is set, would otherwise miss them all.
  while (!swapping) std::this_thread::yield();
  for (int i = 0; i < 20000 || (wholeLines < 100 && i < 20000000); ++i) DoLogging(nullptr);
  done = true;
  swapper.join();
  EXPECT_GT(wholeLines.load(), 0);
  EXPECT_EQ(brokenLines.load(), 0);
  SetupLogText(Capture);
}

}  // namespace
