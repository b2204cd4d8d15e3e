// The log hook: installing and removing the callback, DoLogging's lines, long lines.
#include "frame/Logging.h"

#include "support/LibraryFixture.h"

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

}  // namespace
