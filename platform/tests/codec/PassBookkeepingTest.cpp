// Pass bookkeeping: what each pass may carry, and the runs an analysis pass leaves for the
// reading passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PassBookkeeping.h"
#include "SessionHarness.h"

namespace quorvel::codec {
namespace {

constexpr ICMCompressionPassModeFlags kAnalysis =
    kICMCompressionPassMode_WriteToMultiPassStorage | kICMCompressionPassMode_NotReadyToOutputEncodedFrames;
constexpr ICMCompressionPassModeFlags kFinal =
    kICMCompressionPassMode_ReadFromMultiPassStorage | kICMCompressionPassMode_OutputEncodedFrames;

struct Storage {
  Storage() { ICMMultiPassStorageCreateWithTemporaryFile(nullptr, nullptr, nullptr, 0, &ref); }
  ~Storage() { ICMMultiPassStorageRelease(ref); }
  ICMMultiPassStorageRef ref = nullptr;
};

// Frames 0-9 in one analysis run and 10-19 in another (CompleteFrames between them), 50 ms
// apart, 1000 bytes each.
void Analyse(PassBookkeeping& passes, const EncoderPlan& plan) {
  ASSERT_EQ(passes.Begin(kAnalysis), noErr);
  for (std::size_t first : {0u, 10u}) {
    RunSettings run = passes.SettingsForRun(first, plan, 1000);
    EXPECT_TRUE(run.writeStats);
    EXPECT_TRUE(run.fastFirstPass);
    EXPECT_FALSE(run.readStats);
    EXPECT_EQ(passes.restarting(), first > 0);
    for (std::size_t i = first; i < first + 10; ++i) {
      ASSERT_EQ(passes.CheckFrame(static_cast<TimeValue64>(i) * 50), noErr);
      passes.Accept(static_cast<TimeValue64>(i) * 50, 50);
      passes.CountBytes(1000);
    }
    passes.FinishRun();
  }
  ASSERT_EQ(passes.CheckEnd(), noErr);
  passes.End();
}

TEST(PassBookkeepingTest, ReadingPassFollowsTheAnalysisRuns) {
  Storage storage;
  ASSERT_NE(storage.ref, nullptr);
  PassBookkeeping passes;
  passes.Configure(storage.ref, false);
  EncoderPlan plan;  // quality mode: the rate comes from what the analysis measured
  ICMCompressionPassModeFlags first = 0;
  ASSERT_TRUE(passes.SupportsMultiPass(&first));
  EXPECT_EQ(first, kAnalysis);
  EXPECT_EQ(passes.NextPass(), kAnalysis);
  Analyse(passes, plan);
  ASSERT_EQ(passes.analysis().runs.size(), 2u);
  EXPECT_EQ(passes.analysis().runs[1].first, 10u);
  EXPECT_EQ(passes.analysis().runs[1].count, 10u);
  EXPECT_EQ(passes.analysis().times.size(), 20u);
  EXPECT_EQ(passes.NextPass(), kFinal);

  ASSERT_EQ(passes.Begin(kFinal), noErr);
  RunSettings run = passes.SettingsForRun(0, plan, 1000);
  EXPECT_TRUE(run.readStats);
  EXPECT_EQ(std::string(run.statsIn), storage.ref->StatsPath(0));
  EXPECT_EQ(run.frameTotal, 10);
  EXPECT_EQ(run.targetKbit, 160);  // 10000 bytes in 0.5 s: 160 kbit/s
  EXPECT_FALSE(passes.RunEndsBefore(9));
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(passes.CheckFrame(static_cast<TimeValue64>(i) * 50), noErr);
    passes.Accept(static_cast<TimeValue64>(i) * 50, 50);
  }
  // The next frame belongs to the second analysis run: a new encoder reads its statistics.
  EXPECT_TRUE(passes.RunEndsBefore(10));
  EXPECT_NE(passes.CheckFrame(501), noErr);  // not a time the analysis saw
  passes.FinishRun();
  run = passes.SettingsForRun(10, plan, 1000);
  EXPECT_EQ(std::string(run.statsIn), storage.ref->StatsPath(1));
  for (std::size_t i = 10; i < 15; ++i) passes.Accept(static_cast<TimeValue64>(i) * 50, 50);
  // A run cut short inside a recorded run goes on at that run's rate without statistics.
  passes.FinishRun();
  run = passes.SettingsForRun(15, plan, 1000);
  EXPECT_FALSE(run.readStats);
  EXPECT_EQ(run.targetKbit, 160);
  for (std::size_t i = 15; i < 20; ++i) passes.Accept(static_cast<TimeValue64>(i) * 50, 50);
  EXPECT_NE(passes.CheckFrame(1000), noErr);  // more frames than the analysis had
  passes.End();
  EXPECT_EQ(passes.NextPass(), 0u);
}

TEST(PassBookkeepingTest, RefusesPassesThatCannotRun) {
  Storage storage;
  struct Case {
    const char* what;
    bool storage;
    bool analysed;
    bool implicitFrames;  // frames already went out in the implicit pass
    ICMCompressionPassModeFlags flags;
  };
  const Case cases[] = {
      {"output while not ready", true, false, false, kAnalysis | kICMCompressionPassMode_OutputEncodedFrames},
      {"leaves nothing behind", true, false, false, kICMCompressionPassMode_ReadFromMultiPassStorage},
      {"no storage", false, false, false, kAnalysis},
      {"nothing to read yet", true, false, false, kFinal},
      {"after the implicit pass", true, false, true, kAnalysis},
  };
  for (const Case& c : cases) {
    PassBookkeeping passes;
    passes.Configure(c.storage ? storage.ref : nullptr, false);
    if (c.implicitFrames) passes.Accept(0, 33);
    EXPECT_EQ(passes.Begin(c.flags), paramErr) << c.what;
    EXPECT_FALSE(passes.passActive()) << c.what;
  }
  PassBookkeeping passes;
  passes.Configure(storage.ref, false);
  EXPECT_EQ(passes.CheckEnd(), paramErr);
  ASSERT_EQ(passes.Begin(kAnalysis), noErr);
  EXPECT_EQ(passes.Begin(kAnalysis), paramErr);  // already running
  passes.End();
  EXPECT_EQ(passes.CheckFrame(0), paramErr);  // between passes

  PassBookkeeping lossless;
  lossless.Configure(storage.ref, true);
  ICMCompressionPassModeFlags first = 0;
  EXPECT_FALSE(lossless.SupportsMultiPass(&first));
  EXPECT_EQ(first, kICMCompressionPassMode_OutputEncodedFrames);
}

}  // namespace
}  // namespace quorvel::codec

namespace quorvel::test {
namespace {

TEST(PassBookkeepingTest, SessionRefusesFramesWhoseTimesDoNotIncrease) {
  Recording rec(SessionSetup{});
  ASSERT_EQ(rec.status(), noErr);
  std::vector<TimeValue64> accepted;
  const TimeValue64 attempts[] = {100, 133, 133, 120, 166, 200, 199, 233, INT64_MAX, 266};
  for (TimeValue64 t : attempts) {
    OSStatus err = rec.Encode(PatchPicture, static_cast<int>(accepted.size()), t, 33);
    if (t != INT64_MAX && (accepted.empty() || t > accepted.back())) {
      EXPECT_EQ(err, noErr) << t;
      accepted.push_back(t);
    } else {
      EXPECT_NE(err, noErr) << t;
    }
  }
  ASSERT_EQ(rec.Complete(), noErr);
  ASSERT_EQ(rec.samples.size(), accepted.size());
  std::string error;
  ExpectFramesMatch(Decode(rec.samples, &error), accepted, 96);
}

}  // namespace
}  // namespace quorvel::test
