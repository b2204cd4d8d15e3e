// The recording calls made out of order: each is refused at its guard or does only what
// its state allows, with exactly the lines listed.
#include <malloc.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>

#include "recording/MultiPass.h"
#include "recording/SessionAndSink.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

using namespace quorvel;

namespace {

using LineList = std::vector<std::string>;

enum class Stage {
  Started,         // media layer started, nothing else
  Movie,           // options, session and movie; no span
  MultiPassMovie,  // the same with multi-pass options
  Span,            // a single-pass span open
  MultiPassSpan,   // a multi-pass span open
  Ended,           // the span ended: the movie is finished
  SessionGone,     // a movie open but the session destroyed
};

class CallOrder : public LibraryFixture {
 protected:
  void Reach(Stage stage) {
    ReachStage(stage);
    TakeLines();
  }
  void ReachStage(Stage stage) {
    ASSERT_EQ(InitializeQT(), 1);
    if (stage == Stage::Started) return;
    const bool multi = stage == Stage::MultiPassMovie || stage == Stage::MultiPassSpan;
    ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 100, multi ? 1 : 0, 0x200, multi ? 1 : 0, 0, 0), 1);
    ASSERT_EQ(CreateCompressionSession(32, 32), 1);
    ASSERT_EQ(CreateMovieFileQT(const_cast<char*>(moviePath.c_str())), 1);
    if (stage == Stage::SessionGone) {
      DestroyCompressionSession();
    } else if (stage != Stage::Movie && stage != Stage::MultiPassMovie) {
      ASSERT_EQ(BeginMediaEditsQT(0), 1);
      if (stage == Stage::Ended) EndMediaEditsQT();
    }
  }

  TempDir dir;
  std::string moviePath = dir.File("order.mov");
};

struct OrderCase {
  const char* name;
  Stage stage;
  std::function<int()> call;
  int result;
  LineList lines;
  int lastError = 0;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

int Void(void(QUORVEL_CALL* call)()) {
  call();
  return 0;
}

const OrderCase kOrderCases[] = {
    {"CreateMovieWithoutSession",
     Stage::Started,
     [] { return CreateMovieFileQT(const_cast<char*>("never-created.mov")); },
     0,
     {"?CreateMovieFileQT@@YGHPAD@Z enter"}},
    {"CompressBeforeSpan",
     Stage::Movie,
     [] { return CompressFrame(0, 33, nullptr); },
     0,
     {"?CompressFrame@@YGHHHPAX@Z enter"}},
    {"EndWithoutSpan", Stage::Movie, [] { return Void(EndMediaEditsQT); }, 0, {"?EndMediaEditsQT@@YGXXZ enter"}},
    {"PassQuestionBeforeSpan", Stage::MultiPassMovie, [] { return MultipassYES(); }, 0, {}},
    {"MultiPassInSpan", Stage::MultiPassSpan, [] { return MultipassYES(); }, 1, {}},
    {"SinglePassBeginPass",
     Stage::Span,
     [] { return BeginPassQT(); },
     0,
     {"?BeginPassQT@@YGHXZ enter", "?BeginPassQT@@YGHXZ exit with false"}},
    {"SinglePassCompletes",
     Stage::Span,
     [] { return AnotherPassRequired(); },
     0,
     {"?AnotherPassRequired@@YGHXZ enter", "?AnotherPassRequired@@YGHXZ exit"}},
    {"NullPixels",
     Stage::Span,
     [] { return CompressFrame(0, 33, nullptr); },
     0,
     {"?CompressFrame@@YGHHHPAX@Z enter", "?CompressFrame@@YGHHHPAX@Z exit with false"},
     paramErr},
    {"CompressAfterEnd",
     Stage::Ended,
     [] { return CompressFrame(0, 33, nullptr); },
     0,
     {"?CompressFrame@@YGHHHPAX@Z enter"}},
    {"PassAfterEnd", Stage::Ended, [] { return AnotherPassRequired(); }, 0, {"?AnotherPassRequired@@YGHXZ enter"}},
    {"BeginPassAfterEnd", Stage::Ended, [] { return BeginPassQT(); }, 0, {"?BeginPassQT@@YGHXZ enter"}},
    {"MultipassAfterEnd", Stage::Ended, [] { return MultipassYES(); }, 0, {}},
    {"AudioAfterEnd",
     Stage::Ended,
     [] { return AddMP3FileAsTrack(const_cast<char*>("a.mp3")); },
     0,
     {"?AddMP3FileAsTrack@@YGHPAD@Z enter"}},
    {"CloseAfterEnd",
     Stage::Ended,
     [] { return Void(CloseMovieFileQT); },
     0,
     {"?CloseMovieFileQT@@YGXXZ enter", "?CloseMovieFileQT@@YGXXZ exit"}},
    {"CloseAfterSessionGone",
     Stage::SessionGone,
     [] { return Void(CloseMovieFileQT); },
     0,
     {"?CloseMovieFileQT@@YGXXZ enter"}},
};

class CallOrderTable : public CallOrder, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CallOrderTable, ResultLinesAndError) {
  const OrderCase& c = GetParam();
  Reach(c.stage);
  libraryState.lastErrorQT = -39;
  EXPECT_EQ(c.call(), c.result);
  EXPECT_EQ(TakeLines(), c.lines);
  EXPECT_EQ(GetLastErrorQT(), c.lastError);
  if (c.stage == Stage::SessionGone) {
    EXPECT_NE(libraryState.movie, nullptr);
  }
  if (c.stage == Stage::Started) {
    EXPECT_FALSE(std::filesystem::exists("never-created.mov"));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, CallOrderTable, ::testing::ValuesIn(kOrderCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Creating a session consumes the options, whatever its outcome.
TEST_F(CallOrder, SessionNeedsNewOptionsEachTime) {
  Reach(Stage::Started);
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  EXPECT_EQ(CreateCompressionSession(0, 0), 0);
  EXPECT_NE(GetLastErrorQT(), 0);
  EXPECT_EQ(libraryState.sessionOptions, nullptr);
  TakeLines();
  EXPECT_EQ(CreateCompressionSession(32, 32), 0);
  EXPECT_EQ(TakeLines(), (LineList{"?CreateCompressionSession@@YGHHH@Z enter"}));

  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  TakeLines();
  EXPECT_EQ(CreateCompressionSession(32, 24), 1);
  EXPECT_EQ(
      TakeLines(),
      (LineList{"?CreateCompressionSession@@YGHHH@Z enter",
                "?createCompressionSession@@YAJHHKJP6AJPAXPAUOpaqueICMCompressionSession@@JPBUOpaqueICMEncodedFrame@@"
                "0@Z0PAPAU1@AAPAUOpaqueICMCompressionSessionOptions@@@Z enter",
                "?createCompressionSession@@YAJHHKJP6AJPAXPAUOpaqueICMCompressionSession@@JPBUOpaqueICMEncodedFrame@@"
                "0@Z0PAPAU1@AAPAUOpaqueICMCompressionSessionOptions@@@Z exit",
                "?CreateCompressionSession@@YGHHH@Z exit with true"}));
  EXPECT_EQ(libraryState.frameWidth, 32);
  EXPECT_EQ(libraryState.frameHeight, 24);
  EXPECT_EQ(CreateCompressionSession(32, 24), 0);
}

// Sizes no frame can have are refused with paramErr before any arithmetic is done with
// them (also under the undefined-behaviour sanitizer), and the options are consumed as by
// any attempt.
class ImpossibleSize : public CallOrder, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ImpossibleSize, RefusedWithParamErr) {
  const auto [width, height] = GetParam();
  Reach(Stage::Started);
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  TakeLines();
  EXPECT_EQ(CreateCompressionSession(width, height), 0);
  EXPECT_EQ(GetLastErrorQT(), paramErr);
  EXPECT_EQ(TakeLines().back(), "?CreateCompressionSession@@YGHHH@Z exit with false");
  EXPECT_EQ(libraryState.sessionOptions, nullptr);
  EXPECT_EQ(libraryState.compressionSession, nullptr);
  EXPECT_EQ(libraryState.frameWidth, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImpossibleSize,
                         ::testing::Values(std::pair{INT_MAX, 64}, std::pair{64, INT_MAX}, std::pair{INT_MAX, INT_MAX},
                                           std::pair{INT_MIN, 64}, std::pair{-1, 48}, std::pair{0, 48},
                                           std::pair{64, 0}, std::pair{32768, 16}, std::pair{16385, 16}),
                         [](const auto& test) {
                           auto name = [](int v) {
                             return v < 0 ? "minus" + std::to_string(-(long long)v) : std::to_string(v);
                           };
                           return name(test.param.first) + "x" + name(test.param.second);
                         });

// A multi-pass span: an analysis pass, then the pass that outputs the frames; the host's
// loop ends after exactly one pass that outputs.
TEST_F(CallOrder, MultiPassRunsTwoPasses) {
  Reach(Stage::MultiPassSpan);
  ASSERT_EQ(MultipassYES(), 1);
  int passes = 0;
  for (bool another = true; another; ++passes) {
    ASSERT_EQ(BeginPassQT(), 1) << GetLastErrorQT();
    for (int i = 0; i < 6; ++i) {
      std::vector<std::uint8_t> frame = HostFrame(32, 32, i);
      ASSERT_EQ(CompressFrame(i * 40, 40, frame.data()), 1) << GetLastErrorQT();
    }
    another = AnotherPassRequired() != 0;
    EXPECT_EQ(GetLastErrorQT(), 0);
    ASSERT_LT(passes, 4);
  }
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(GetMediaSampleCount(libraryState.videoMedia), 6);
  EndMediaEditsQT();
  EXPECT_EQ(GetLastErrorQT(), 0);
  EXPECT_TRUE(std::filesystem::exists(moviePath));
}

#if !defined(_WIN32)  // Windows has no resource limits (setrlimit) to run into
// A span start that cannot get its memory (here the address space is capped just above
// what the process uses) fails with an error, leaves the span closed and holds nothing;
// once memory is there again the span opens. The pixel buffer of a 3840x2160 frame needs
// 16 MiB and the conversion only one more row besides it, so a cap with room for the pixel
// buffer lets the span open. (Large blocks are mapped afresh for the test, so that none is
// served from freed memory.)
struct MemoryCase {
  const char* name;
  long spareKiB;
  SInt32 error;  // noErr: the span opens
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class SpanStartWithoutMemory : public CallOrder, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(SpanStartWithoutMemory, FailsAndHoldsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any cap allows";
#else
  // In a process of its own: once an allocation has failed, the allocator serves this
  // thread from memory it has already reserved, and no cap reaches it any more.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The checks run in a call of their own, so that a failed assertion still comes back here.
        [&] {
          ASSERT_EQ(InitializeQT(), 1);
          ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
          ASSERT_EQ(CreateCompressionSession(3840, 2160), 1);
          ASSERT_EQ(CreateMovieFileQT(const_cast<char*>(moviePath.c_str())), 1);
          TakeLines();
          mallopt(M_MMAP_THRESHOLD, 256 * 1024);
          long virtualKiB = 0;
          {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
              if (line.rfind("VmSize:", 0) == 0) virtualKiB = std::stol(line.substr(7));
            }
          }
          ASSERT_GT(virtualKiB, 0);
          struct rlimit saved {};
          getrlimit(RLIMIT_AS, &saved);
          struct rlimit capped = saved;
          capped.rlim_cur = static_cast<rlim_t>(virtualKiB + GetParam().spareKiB) * 1024;
          ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
          const int opened = BeginMediaEditsQT(0);
          const int error = GetLastErrorQT();
          setrlimit(RLIMIT_AS, &saved);
          EXPECT_EQ(error, GetParam().error);
          if (GetParam().error == noErr) {
            EXPECT_EQ(opened, 1);
            EXPECT_TRUE(libraryState.mediaEditsOpen);
            EXPECT_NE(libraryState.planarFrame, nullptr);
            EndMediaEditsQT();
            return;
          }
          EXPECT_EQ(opened, 0);
          EXPECT_FALSE(libraryState.mediaEditsOpen);
          EXPECT_EQ(libraryState.pixelBuffer, nullptr);
          EXPECT_EQ(libraryState.planarFrame, nullptr);
          EXPECT_EQ(TakeLines(),
                    (LineList{"?BeginMediaEditsQT@@YGHH@Z enter", "?BeginMediaEditsQT@@YGHH@Z exit with false"}));
          EXPECT_EQ(BeginMediaEditsQT(0), 1);
          EndMediaEditsQT();
        }();
        // The child ends here, without the fixture's teardown: its folder goes first, whether
        // or not its checks passed.
        quorvel::testing::RemoveTree(dir.path());
        std::exit(HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Caps, SpanStartWithoutMemory,
                         ::testing::Values(MemoryCase{"NoPixelBuffer", 4096, kCVReturnAllocationFailed},
                                           MemoryCase{"RoomForThePixelBufferOnly", 24576, noErr}),
                         [](const auto& test) { return std::string(test.param.name); });
#endif

// A new session made while a span is open takes the span's row scratch away: the next
// frame is refused like null pixels until a new span start makes buffers of the new size.
class NewSessionInSpan : public CallOrder, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(NewSessionInSpan, FramesWaitForANewSpanStart) {
  const auto [width, height] = GetParam();
  Reach(Stage::Span);
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  ASSERT_EQ(CreateCompressionSession(width, height), 1);
  TakeLines();
  std::vector<std::uint8_t> frame = HostFrame(width, height, 0);
  EXPECT_EQ(CompressFrame(0, 33, frame.data()), 0);
  EXPECT_EQ(TakeLines(), (LineList{"?CompressFrame@@YGHHHPAX@Z enter", "?CompressFrame@@YGHHHPAX@Z exit with false"}));
  EXPECT_EQ(GetLastErrorQT(), paramErr);

  ASSERT_EQ(BeginMediaEditsQT(0), 1);
  for (int i = 0; i < 3; ++i) {
    frame = HostFrame(width, height, i);
    EXPECT_EQ(CompressFrame(i * 33, 33, frame.data()), 1) << GetLastErrorQT();
  }
  EXPECT_EQ(AnotherPassRequired(), 0);
  EndMediaEditsQT();
}

INSTANTIATE_TEST_SUITE_P(Sizes, NewSessionInSpan,
                         ::testing::Values(std::pair{32, 32}, std::pair{64, 48}, std::pair{16, 8}),
                         [](const auto& test) {
                           return std::to_string(test.param.first) + "x" + std::to_string(test.param.second);
                         });

// The processing between passes ends when the session reports itself done, at the first
// error, or, for a session that never reports done, after a bounded number of steps.
struct BetweenPassesCase {
  const char* name;
  ProcessBetweenPassesFn process;
  OSStatus result;
  int steps;
};

int betweenPassSteps = 0;

const BetweenPassesCase kBetweenPasses[] = {
    {"DoneAtTheThirdStep",
     [](ICMCompressionSessionRef, UInt32, Boolean* done, ICMCompressionPassModeFlags* next) -> OSStatus {
       *done = ++betweenPassSteps == 3;
       *next = kICMCompressionPassMode_OutputEncodedFrames;
       return noErr;
     },
     noErr, 3},
    {"ErrorWhileNotDone",
     [](ICMCompressionSessionRef, UInt32, Boolean* done, ICMCompressionPassModeFlags*) -> OSStatus {
       ++betweenPassSteps;
       *done = false;
       return codecBadDataErr;
     },
     codecBadDataErr, 1},
    {"NeverDone",
     [](ICMCompressionSessionRef, UInt32, Boolean* done, ICMCompressionPassModeFlags*) -> OSStatus {
       ++betweenPassSteps;
       *done = false;
       return noErr;
     },
     codecErr, kMaxBetweenPassSteps},
};

class BetweenPasses : public ::testing::TestWithParam<BetweenPassesCase> {};

TEST_P(BetweenPasses, EndsDoneAtAnErrorOrAfterItsBound) {
  betweenPassSteps = 0;
  ICMCompressionPassModeFlags next = 0;
  EXPECT_EQ(ProcessBetweenPasses(nullptr, GetParam().process, &next), GetParam().result);
  EXPECT_EQ(betweenPassSteps, GetParam().steps);
  if (GetParam().result == noErr) {
    EXPECT_EQ(next, kICMCompressionPassMode_OutputEncodedFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, BetweenPasses, ::testing::ValuesIn(kBetweenPasses),
                         [](const auto& test) { return std::string(test.param.name); });

// The sink adds nothing without a movie, and nothing for a frame that comes with an error.
TEST_F(CallOrder, SinkRecordsWhatItCannotAdd) {
  libraryState.lastErrorQT = 0;
  EXPECT_EQ(EncodedFrameOutputProc(nullptr, nullptr, codecErr, nullptr, nullptr), codecErr);
  EXPECT_EQ(GetLastErrorQT(), codecErr);
  EXPECT_EQ(EncodedFrameOutputProc(nullptr, nullptr, noErr, nullptr, nullptr), invalidMedia);
  EXPECT_EQ(GetLastErrorQT(), invalidMedia);
}

}  // namespace
