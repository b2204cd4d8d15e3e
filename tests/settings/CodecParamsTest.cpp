// Compression options from the host's numbers, read back through the options object.
#include <cstdlib>
#include <cstring>

#include "support/LibraryFixture.h"

using namespace quorvel;

namespace {

using LineList = std::vector<std::string>;

// Feeds SetCodecParams raw host numbers and checks three results: its return value, the log lines
// it wrote, and the options object left in libraryState.sessionOptions. Int32Property, Limits and
// Storage query that shared object, so they describe whichever call ran last. Each test calls
// InitializeQT first, then uses TakeLines to drop earlier lines so that the next comparison sees
// just the call under test. A table covers the data rate modes, and two further tests cover
// multi-pass storage and a call that fails after a good one.
constexpr char kEnter[] = "?SetCodecParams@@YGHPAH0HHHHHHHH@Z enter";
constexpr char kTrue[] = "?SetCodecParams@@YGHPAH0HHHHHHHH@Z exit with true";
constexpr char kFalse[] = "?SetCodecParams@@YGHPAH0HHHHHHHH@Z exit with false";
constexpr char kMultiEnter[] =
    "?EnableMultiPassWithTemporaryFile@@YAJPAUOpaqueICMCompressionSessionOptions@@PAPAUOpaqueICMMultiPassStorage@@@Z "
    "enter";
// This line carries no result, so the same text is expected whether the storage was attached or
// could not be made; the outer exit line tells the two apart.
constexpr char kMultiExit[] =
    "?EnableMultiPassWithTemporaryFile@@YAJPAUOpaqueICMCompressionSessionOptions@@PAPAUOpaqueICMMultiPassStorage@@@Z "
    "exit";

SInt32 Int32Property(ComponentPropertyID id) {
  // Starts at -1 so that a property that was never written cannot pass for an expected 0.
  SInt32 value = -1;
  ByteCount used = 0;
  // A non-fatal check is needed here because gtest's ASSERT macros work only in functions
  // returning void.
  EXPECT_EQ(ICMCompressionSessionOptionsGetProperty(libraryState.sessionOptions,
                                                    kQTPropertyClass_ICMCompressionSessionOptions, id, sizeof value,
                                                    &value, &used),
            noErr);
  return value;
}

std::vector<ICMDataRateLimit> Limits() {
  ICMDataRateLimit limits[kICMMaxDataRateLimits] = {};
  ByteCount used = 0;
  EXPECT_EQ(ICMCompressionSessionOptionsGetProperty(libraryState.sessionOptions,
                                                    kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_DataRateLimits,
                                                    sizeof limits, limits, &used),
            noErr);
  // The byte count reported by the library decides how many records are real: two records' worth
  // gives two entries, and 0 gives an empty vector, which is how "no limits" reads.
  return std::vector<ICMDataRateLimit>(limits, limits + used / sizeof(ICMDataRateLimit));
}

struct DataRateCase {
  const char* name;
  // Rates and limits are in units of 1024 bytes a second: 800 becomes 819200 and 500 becomes
  // 512000. The mode decides which numbers count, so rows also pass values that must be ignored,
  // such as the limits in mode 1.
  int mode, average, limit1, limit2;
  SInt32 expectedAverage;
  // Holds limit1 before limit2. A zero limit1 yields no record, but limit2 yields one even at
  // zero, so limits 0 and 0 expect {0} and not an empty list.
  std::vector<SInt32> expectedLimits;  // bytes per 1.0 second each
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of DataRateCase;
// failures then show the row's name.
void PrintTo(const DataRateCase& c, std::ostream* os) { *os << c.name; }

const DataRateCase kDataRates[] = {
    {"None", 0, 800, 300, 500, 0, {}},
    {"Average", 1, 800, 300, 500, 819200, {}},
    {"NegativeModeIsAverage", -1, 800, 300, 500, 819200, {}},
    {"OneLimit", 2, 800, 0, 500, 0, {512000}},
    {"TwoLimits", 2, 800, 300, 500, 0, {307200, 512000}},
    {"AnyLargerModeIsLimits", 7, 800, 300, 500, 0, {307200, 512000}},
    {"ZeroLimit", 2, 800, 0, 0, 0, {0}},
};

class DataRate : public LibraryFixture, public ::testing::WithParamInterface<DataRateCase> {};

TEST_P(DataRate, ReadsBackFromTheOptions) {
  const DataRateCase& c = GetParam();
  ASSERT_EQ(InitializeQT(), 1);
  // Drops what InitializeQT logged; otherwise the exact comparison below would see those lines
  // too.
  TakeLines();
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 45, c.average, 0, 0x300, c.mode, c.limit1, c.limit2), 1);
  EXPECT_EQ(TakeLines(), (LineList{kEnter, kTrue}));
  EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_AverageDataRate), c.expectedAverage);
  std::vector<ICMDataRateLimit> limits = Limits();
  // Fatal on purpose, since the loop indexes both vectors by the same i and a shorter
  // expectedLimits would be read past its end.
  ASSERT_EQ(limits.size(), c.expectedLimits.size());
  for (std::size_t i = 0; i < limits.size(); ++i) {
    EXPECT_EQ(limits[i].dataSize, c.expectedLimits[i]);
    EXPECT_EQ(limits[i].dataDuration, 1.0f);
  }
  // From here on the values are the same for each row, showing that the data rate mode does not
  // disturb the other settings.
  EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_Quality), 0x300);
  EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate), 30 << 16);
  // Borrowed from the library's state without a retain, so it must not be released here.
  ICMCompressionSessionOptionsRef o = libraryState.sessionOptions;
  EXPECT_EQ(ICMCompressionSessionOptionsGetMaxKeyFrameInterval(o), 45);
  EXPECT_TRUE(ICMCompressionSessionOptionsGetAllowTemporalCompression(o));
  EXPECT_TRUE(ICMCompressionSessionOptionsGetAllowFrameReordering(o));
  EXPECT_TRUE(ICMCompressionSessionOptionsGetDurationsNeeded(o));
  EXPECT_TRUE(ICMCompressionSessionOptionsGetAllowFrameTimeChanges(o));
}

INSTANTIATE_TEST_SUITE_P(Modes, DataRate, ::testing::ValuesIn(kDataRates),
                         [](const auto& test) { return std::string(test.param.name); });

ICMMultiPassStorageRef Storage() {
  ICMMultiPassStorageRef storage = nullptr;
  ByteCount used = 0;
  EXPECT_EQ(ICMCompressionSessionOptionsGetProperty(libraryState.sessionOptions,
                                                    kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_MultiPassStorage,
                                                    sizeof storage, &storage, &used),
            noErr);
  return storage;
}

TEST_F(LibraryFixture, MultiPassAttachesStorageInsideItsOwnLines) {
  ASSERT_EQ(InitializeQT(), 1);
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  // With the multi-pass argument at 0 no storage is attached, which makes the non-null result
  // after the second call meaningful.
  EXPECT_EQ(Storage(), nullptr);
  TakeLines();
  // Distinct non-zero values, so that a write through either pointer would show in the checks
  // below.
  int reserved[2] = {11, 22};
  ASSERT_EQ(SetCodecParams(&reserved[0], &reserved[1], 25 << 16, 30, 100, 1, 0x200, 1, 0, 0), 1);
  EXPECT_EQ(TakeLines(), (LineList{kEnter, kMultiEnter, kMultiExit, kTrue}));
  EXPECT_NE(Storage(), nullptr);
  EXPECT_EQ(reserved[0], 11);
  EXPECT_EQ(reserved[1], 22);
  // The second call replaced the first call's options.
  EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate), 25 << 16);
  // A count of 1 means the library's state holds the one reference to the new options; an extra
  // retain left behind would raise it.
  EXPECT_EQ(CFGetRetainCount(libraryState.sessionOptions), 1);
}

// A call that fails after a successful one leaves no options at all: here the temporary
// file for the passes cannot be made.
TEST_F(LibraryFixture, FailingCallLeavesNoOptions) {
  ASSERT_EQ(InitializeQT(), 1);
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  const char* saved = std::getenv("TMPDIR");
  // Copied before setenv runs, because changing the variable may invalidate the text getenv
  // returned. Afterwards the pointer serves just to tell "was unset" from "was empty".
  std::string savedValue = saved != nullptr ? saved : "";
  setenv("TMPDIR", "/nonexistent/quorvel-no-such-dir", 1);
  TakeLines();
  EXPECT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 1, 0x200, 0, 0, 0), 0);
  // Restored before the remaining checks, with no fatal assertion in between, so a failure cannot
  // leave the bad directory set for later tests.
  if (saved != nullptr) {
    setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(TakeLines(), (LineList{kEnter, kMultiEnter, kMultiExit, kFalse}));
  EXPECT_NE(GetLastErrorQT(), 0);
  EXPECT_EQ(libraryState.sessionOptions, nullptr);
  // With the options gone there is nothing to build a session from, so the settings of the earlier
  // successful call must not be picked up here.
  EXPECT_EQ(CreateCompressionSession(64, 48), 0);
}

}  // namespace
