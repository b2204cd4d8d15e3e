// Start-up and shut-down: the start count, the suspended state, the version check and the
// fault guard, through the media layer's start-up seam.
#include <csignal>

#include "platform/QTML.h"
#include "support/LibraryFixture.h"

using namespace quorvel;

namespace {

using LineList = std::vector<std::string>;

// These are the log lines the tests expect, compared as whole lists with TakeLines, so an extra,
// missing or reordered line fails a test as surely as changed text does.
constexpr char kEnter[] = "?InitializeQT@@YGHXZ enter";
constexpr char kAfterInit[] = "?InitializeQT@@YGHXZ after InitializeQTML";
constexpr char kAfterGestalt[] = "?InitializeQT@@YGHXZ after Gestalt";
constexpr char kException[] = "?InitializeQT@@YGHXZ exception during QT call.";
constexpr char kFalse0[] = "?InitializeQT@@YGHXZ exit with false error=0";
constexpr char kUninitEnter[] = "?UninitializeQT@@YGXXZ enter";
constexpr char kUninitExit[] = "?UninitializeQT@@YGXXZ exit";

// One start-up that must fail: the outcome injected into the media layer, then the complete
// ordered log, the last error and the number of layer stops that InitializeQT must leave behind.
struct FailureCase {
  const char* name;
  StartupOutcome outcome;
  LineList lines;
  int lastError;
  int terminateCalls;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name when a
// case fails, instead of a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

StartupOutcome Outcome(OSErr init, SInt32 version, bool faultInit = false, bool faultGestalt = false,
                       bool throwGestalt = false) {
  StartupOutcome o;
  o.initializeResult = init;
  o.version = version;
  o.faultInInitialize = faultInit;
  o.faultInGestalt = faultGestalt;
  o.throwInGestalt = throwGestalt;
  return o;
}

// A start-up error ends the call before the version is queried, and its code stays readable.
// 0x06FFFFFF is one below the lowest accepted 0x07000000: the layer has already started by then,
// so it is stopped once and the error stays 0. 0x80000000 is negative as an SInt32 and is refused
// as too low, though it would pass an unsigned comparison. A fault or C++ exception ends in the
// same two lines and no layer stop, even after InitializeQTML has returned.
const FailureCase kFailures[] = {
    {"StartUpError", Outcome(-50, 0x07000000), {kEnter, "?InitializeQT@@YGHXZ exit with false error=-50"}, -50, 0},
    {"Version6", Outcome(0, 0x06FFFFFF), {kEnter, kAfterInit, kAfterGestalt, kFalse0}, 0, 1},
    {"TopBitSet", Outcome(0, static_cast<SInt32>(0x80000000u)), {kEnter, kAfterInit, kAfterGestalt, kFalse0}, 0, 1},
    {"FaultInStartUp", Outcome(0, 0x07000000, true), {kEnter, kException, kFalse0}, 0, 0},
    {"FaultInVersionQuery", Outcome(0, 0x07000000, false, true), {kEnter, kAfterInit, kException, kFalse0}, 0, 0},
    {"ExceptionInVersionQuery",
     Outcome(0, 0x07000000, false, false, true),
     {kEnter, kAfterInit, kException, kFalse0},
     0,
     0},
};

class StartupFailure : public LibraryFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailure, LinesResultAndError) {
  const FailureCase& c = GetParam();
  SetStartupOutcome(&c.outcome);
  // A stale error is planted so that the rows expecting 0 show that InitializeQT clears it, not
  // merely that it was never set.
  libraryState.lastErrorQT = 7;
  EXPECT_EQ(InitializeQT(), 0);
  EXPECT_EQ(TakeLines(), c.lines);
  EXPECT_EQ(GetLastErrorQT(), c.lastError);
  EXPECT_EQ(StartupTerminateCalls(), c.terminateCalls);
  EXPECT_FALSE(libraryState.qtInitialized);
  EXPECT_EQ(libraryState.qtInitCount, 0);
  // Guarded calls stay refused.
  EXPECT_EQ(SetCodecParams(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, StartupFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LibraryFixture, EveryVersionFrom7UpIsAccepted) {
  // The lowest accepted version, one just above it, and the largest positive SInt32, the last
  // value before the sign bit that the TopBitSet row refuses.
  for (SInt32 version : {0x07000000, 0x07008000, 0x7FFFFFFF}) {
    StartupOutcome outcome = Outcome(0, version);
    SetStartupOutcome(&outcome);
    EXPECT_EQ(InitializeQT(), 1) << std::hex << version;
    EXPECT_EQ(TakeLines(), (LineList{kEnter, kAfterInit, kAfterGestalt, "?InitializeQT@@YGHXZ exit with true"}));
    // Each round stops the library again so that the next starts from a count of 0, and drops the
    // stop's lines so that the next comparison sees only start-up lines.
    UninitializeQT();
    TakeLines();
  }
}

// A fault raised by the host's own callback while a guarded line is written counts as a
// fault of the start-up calls.
TEST_F(LibraryFixture, FaultInTheLogCallbackIsCaught) {
  // The line is recorded before the fault is raised, so kAfterGestalt still appears in the
  // expected list, followed by the exception line.
  SetupLogText([](const char* line) QUORVEL_CALL -> int {
    LibraryFixture::Lines().emplace_back(line);
    if (std::string(line) == kAfterGestalt) RaiseStartupFault();
    return 0;
  });
  EXPECT_EQ(InitializeQT(), 0);
  EXPECT_EQ(TakeLines(), (LineList{kEnter, kAfterInit, kAfterGestalt, kException, kFalse0}));
}

#if !defined(_WIN32)  // signal handlers are a POSIX matter; Windows has none to restore
TEST_F(LibraryFixture, HostSignalHandlersAreRestored) {
  struct sigaction mine {};
  mine.sa_handler = [](int) {};
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  sigaction(SIGBUS, &mine, &before);
  ASSERT_EQ(InitializeQT(), 1);
  struct sigaction after {};
  // One call both reads the SIGBUS handler left after start-up and puts back the one the test
  // process had before.
  sigaction(SIGBUS, &before, &after);
  EXPECT_EQ(after.sa_handler, mine.sa_handler);
}
#endif

TEST_F(LibraryFixture, UninitializeWithoutStartUpTouchesNothing) {
  UninitializeQT();
  EXPECT_EQ(TakeLines(), (LineList{kUninitEnter, kUninitExit}));
  // The count stays at 0 and does not drop to -1, which would throw off the next start.
  EXPECT_EQ(libraryState.qtInitCount, 0);
  EXPECT_EQ(StartupTerminateCalls(), 0);
}

// Two starts and two stops: only the last stop releases the options and stops the layer.
TEST_F(LibraryFixture, StartsAreCounted) {
  ASSERT_EQ(InitializeQT(), 1);
  ASSERT_EQ(InitializeQT(), 1);
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  TakeLines();
  UninitializeQT();
  // The first stop takes the count from 2 to 1 and writes no exit line; that line comes from the
  // last stop, or from a stop with nothing running.
  EXPECT_EQ(TakeLines(), (LineList{kUninitEnter}));
  EXPECT_TRUE(libraryState.qtInitialized);
  EXPECT_NE(libraryState.sessionOptions, nullptr);
  EXPECT_EQ(StartupTerminateCalls(), 0);

  UninitializeQT();
  EXPECT_EQ(TakeLines(), (LineList{kUninitEnter, kUninitExit}));
  EXPECT_FALSE(libraryState.qtInitialized);
  EXPECT_EQ(libraryState.sessionOptions, nullptr);
  EXPECT_EQ(libraryState.qtInitCount, 0);
  EXPECT_EQ(StartupTerminateCalls(), 1);
  // The layer's own start count is back at 0 after a single terminate call, although InitializeQT
  // succeeded twice.
  EXPECT_EQ(QTMLStartCount(), 0);
}

// A failing start while started suspends the library: guarded calls refuse and a stop
// only writes its lines, until a later start succeeds.
TEST_F(LibraryFixture, FailedStartWhileStartedSuspends) {
  ASSERT_EQ(InitializeQT(), 1);
  StartupOutcome failing = Outcome(-108, 0);
  SetStartupOutcome(&failing);
  EXPECT_EQ(InitializeQT(), 0);
  EXPECT_EQ(GetLastErrorQT(), -108);
  // Suspended means that the flag is false while the count keeps the earlier start, so neither can
  // be derived from the other.
  EXPECT_FALSE(libraryState.qtInitialized);
  EXPECT_EQ(libraryState.qtInitCount, 1);
  EXPECT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 0);
  TakeLines();

  UninitializeQT();
  EXPECT_EQ(TakeLines(), (LineList{kUninitEnter, kUninitExit}));
  // A stop while suspended does not use up a start: the count is still 1 and the layer is not
  // terminated.
  EXPECT_EQ(libraryState.qtInitCount, 1);
  EXPECT_EQ(StartupTerminateCalls(), 0);

  SetStartupOutcome(nullptr);
  EXPECT_EQ(InitializeQT(), 1);
  // The successful start adds to the count kept through the suspension, 1 + 1 = 2, so two stops
  // are now needed to shut the layer down.
  EXPECT_EQ(libraryState.qtInitCount, 2);
  EXPECT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
}

}  // namespace
