// Every guarded export refused when the state it needs is missing: one "enter" line, a
// cleared last error, result 0 and no other change.
#include <functional>

#include "support/LibraryFixture.h"

namespace {

struct GuardCase {
  const char* name;
  std::function<int()> call;
  const char* enterLine;  // null: the export writes no line
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

int Void(void(QUORVEL_CALL* call)()) {
  call();
  return 0;
}

const GuardCase kGuardedExports[] = {
    {"AddMP3FileAsTrack", [] { return AddMP3FileAsTrack(const_cast<char*>("a.mp3")); },
     "?AddMP3FileAsTrack@@YGHPAD@Z enter"},
    {"AnotherPassRequired", [] { return AnotherPassRequired(); }, "?AnotherPassRequired@@YGHXZ enter"},
    {"BeginMediaEditsQT", [] { return BeginMediaEditsQT(0); }, "?BeginMediaEditsQT@@YGHH@Z enter"},
    {"BeginPassQT", [] { return BeginPassQT(); }, "?BeginPassQT@@YGHXZ enter"},
    {"CloseMovieFileQT", [] { return Void(CloseMovieFileQT); }, "?CloseMovieFileQT@@YGXXZ enter"},
    {"CompressFrame", [] { return CompressFrame(0, 33, nullptr); }, "?CompressFrame@@YGHHHPAX@Z enter"},
    {"CreateCompressionSession", [] { return CreateCompressionSession(64, 48); },
     "?CreateCompressionSession@@YGHHH@Z enter"},
    {"CreateMovieFileQT", [] { return CreateMovieFileQT(const_cast<char*>("out.mov")); },
     "?CreateMovieFileQT@@YGHPAD@Z enter"},
    {"EndMediaEditsQT", [] { return Void(EndMediaEditsQT); }, "?EndMediaEditsQT@@YGXXZ enter"},
    {"MultipassYES", [] { return MultipassYES(); }, nullptr},
    {"SelectCodecParams", [] { return SelectCodecParams(nullptr, nullptr, 4, 4, nullptr, nullptr, nullptr); },
     "?SelectCodecParams@@YGHPAH0HHPAXPAUHWND__@@P6GXXZ@Z enter"},
    {"SetCodecParams", [] { return SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0); },
     "?SetCodecParams@@YGHPAH0HHHHHHHH@Z enter"},
};

class GuardTable : public LibraryFixture, public ::testing::WithParamInterface<GuardCase> {
 protected:
  // The call returns 0, writes its enter line alone and clears an earlier error.
  void ExpectRefused(const GuardCase& c) {
    libraryState.lastErrorQT = -43;
    EXPECT_EQ(c.call(), 0);
    std::vector<std::string> expected;
    if (c.enterLine != nullptr) expected.emplace_back(c.enterLine);
    EXPECT_EQ(TakeLines(), expected);
    EXPECT_EQ(GetLastErrorQT(), 0);
  }
};

TEST_P(GuardTable, RefusedBeforeStartUp) {
  ExpectRefused(GetParam());
  EXPECT_FALSE(libraryState.qtInitialized);
  EXPECT_EQ(libraryState.sessionOptions, nullptr);
  EXPECT_EQ(libraryState.compressionSession, nullptr);
  EXPECT_EQ(libraryState.movie, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Exports, GuardTable, ::testing::ValuesIn(kGuardedExports),
                         [](const auto& test) { return std::string(test.param.name); });

// The same exports once the media layer is started but nothing else is there: each one
// that needs more than a started layer is refused at the next link of the chain. (The
// settings calls need nothing more, so they are not in this table.)
std::vector<GuardCase> NeedMoreThanAStartedLayer() {
  std::vector<GuardCase> cases;
  for (const GuardCase& c : kGuardedExports) {
    const std::string name = c.name;
    if (name != "SetCodecParams" && name != "SelectCodecParams") cases.push_back(c);
  }
  return cases;
}

class NextLinkTable : public GuardTable {};

TEST_P(NextLinkTable, RefusedWhenTheNextLinkIsMissing) {
  ASSERT_EQ(InitializeQT(), 1);
  TakeLines();
  ExpectRefused(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Exports, NextLinkTable, ::testing::ValuesIn(NeedMoreThanAStartedLayer()),
                         [](const auto& test) { return std::string(test.param.name); });

// A compression session alone (no movie) lets the movie calls through but refuses the span
// calls; a movie without an open span refuses the frame calls. Fake objects stand in:
// a refused call touches none of them.
TEST_F(LibraryFixture, ChainStopsAtTheFirstMissingLink) {
  ASSERT_EQ(InitializeQT(), 1);
  auto* fakeSession = reinterpret_cast<ICMCompressionSessionRef>(0x1000);
  auto* fakeMovie = reinterpret_cast<Movie>(0x2000);
  libraryState.compressionSession = fakeSession;
  TakeLines();
  EXPECT_EQ(BeginMediaEditsQT(0), 0);
  EXPECT_EQ(CompressFrame(0, 1, nullptr), 0);
  libraryState.movie = fakeMovie;
  EXPECT_EQ(CompressFrame(0, 1, nullptr), 0);
  EXPECT_EQ(AnotherPassRequired(), 0);
  EXPECT_EQ(MultipassYES(), 0);
  EndMediaEditsQT();
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{"?BeginMediaEditsQT@@YGHH@Z enter", "?CompressFrame@@YGHHHPAX@Z enter",
                                      "?CompressFrame@@YGHHHPAX@Z enter", "?AnotherPassRequired@@YGHXZ enter",
                                      "?EndMediaEditsQT@@YGXXZ enter"}));
  libraryState.movie = nullptr;
  libraryState.compressionSession = nullptr;
}

TEST_F(LibraryFixture, LastErrorReadAndClear) {
  EXPECT_EQ(GetLastErrorQT(), 0);
  libraryState.lastErrorQT = -43;  // an OSErr keeps its sign
  EXPECT_EQ(GetLastErrorQT(), -43);
  CleatLastErrorQT();
  EXPECT_EQ(GetLastErrorQT(), 0);
  EXPECT_TRUE(TakeLines().empty());
}

// The unguarded calls that must not clear an earlier error.
TEST_F(LibraryFixture, UnguardedCallsKeepTheLastError) {
  libraryState.lastErrorQT = -50;
  DestroyCompressionSession();
  EXPECT_EQ(GetLastErrorQT(), -50);
  ConvertMP3ToAAC(const_cast<char*>("in.mp3"), const_cast<char*>("out.mov"));
  EXPECT_EQ(GetLastErrorQT(), -50);
  DoLogging(nullptr);
  EXPECT_EQ(GetLastErrorQT(), -50);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"?DestroyCompressionSession@@YGXXZ enter",
                                                   "?DestroyCompressionSession@@YGXXZ exit",
                                                   "?DoLogging@@YGXPAD@Z enter", "?DoLogging@@YGXPAD@Z exit"}));
}

}  // namespace
