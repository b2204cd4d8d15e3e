// Encoding on the session thread: the samples are those of encoding on the caller's thread,
// bit for bit, whatever the queue's size, and the sink is called on the caller's thread only.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "EncodeQueue.h"
#include "SessionHarness.h"
#include "SessionTuning.h"

namespace quorvel::test {
namespace {

using codec::SessionTuning;

// Restores the default tuning when a test ends.
struct TuningScope {
  explicit TuningScope(const SessionTuning& t) { codec::SetSessionTuning(t); }
  ~TuningScope() { codec::SetSessionTuning(SessionTuning{}); }
};

struct QueueCase {
  const char* name;
  SessionSetup setup;
  std::vector<std::size_t> cuts;  // CompleteFrames after these many frames (and at the end)
};
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

SessionSetup Setup(int width, int height, bool reordering, bool temporal, SInt32 averageDataRate, bool multiPass) {
  SessionSetup s;
  s.width = width;
  s.height = height;
  s.reordering = reordering;
  s.temporal = temporal;
  s.averageDataRate = averageDataRate;
  s.multiPass = multiPass;
  return s;
}

// The whole recording: every pass the session asks for, CompleteFrames at the cuts.
std::vector<Sample> Record(const QueueCase& c, const SessionTuning& tuning, int* stray) {
  TuningScope scope(tuning);
  Recording rec(c.setup);
  EXPECT_EQ(rec.status(), noErr);
  if (rec.status() != noErr) return {};
  const std::vector<TimeValue64> times = Times(120, true);
  ICMCompressionPassModeFlags flags = 0;
  const bool multiPass = ICMCompressionSessionSupportsMultiPassEncoding(rec.session(), 0, &flags);
  for (int pass = 0; pass < 3; ++pass) {
    if (multiPass) {
      EXPECT_EQ(rec.BeginPass(flags), noErr);
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(rec.Encode(PatchPicture, static_cast<int>(i), times[i], DurationAt(times, i)), noErr) << i;
      for (std::size_t cut : c.cuts) {
        if (cut == i + 1) {
          EXPECT_EQ(rec.Complete(), noErr);
        }
      }
    }
    EXPECT_EQ(rec.Complete(), noErr);
    if (!multiPass) break;
    EXPECT_EQ(rec.EndPass(), noErr);
    Boolean done = false;
    EXPECT_EQ(ICMCompressionSessionProcessBetweenPasses(rec.session(), 0, &done, &flags), noErr);
    if (flags == 0) break;
  }
  *stray = rec.stray();
  return rec.samples;
}

class QueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QueueTest, SamplesAreThoseOfEncodingOnTheCallersThread) {
  const QueueCase& c = GetParam();
  SessionTuning synchronous;
  synchronous.queue = false;
  int stray = 0;
  const std::vector<Sample> reference = Record(c, synchronous, &stray);
  ASSERT_EQ(reference.size(), 120u);
  for (std::size_t queueFrames : {std::size_t{1}, std::size_t{3}, codec::kQueueFrames}) {
    SCOPED_TRACE(queueFrames);
    SessionTuning queued;
    queued.queueFrames = queueFrames;
    const std::vector<Sample> samples = Record(c, queued, &stray);
    EXPECT_EQ(stray, 0);
    ASSERT_EQ(samples.size(), reference.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const Sample& a = samples[i];
      const Sample& b = reference[i];
      ASSERT_EQ(a.data, b.data) << "sample " << i;
      ASSERT_EQ(a.decodeDuration, b.decodeDuration) << i;
      ASSERT_EQ(a.displayOffset, b.displayOffset) << i;
      ASSERT_EQ(a.displayTime, b.displayTime) << i;
      ASSERT_EQ(a.displayDuration, b.displayDuration) << i;
      ASSERT_EQ(a.flags, b.flags) << i;
      ASSERT_EQ(a.type, b.type) << i;
      ASSERT_EQ(a.description, b.description) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, QueueTest,
    ::testing::Values(QueueCase{"BFramesWithCuts", Setup(320, 240, true, true, 0, false), {40, 41, 90}},
                      QueueCase{"NoReordering", Setup(97, 63, false, true, 0, false), {}},
                      QueueCase{"IntraOnly", Setup(96, 64, true, false, 0, false), {10}},
                      QueueCase{"TwoPassWithCuts", Setup(160, 96, true, true, 40000, true), {50, 51}}),
    [](const auto& p) { return std::string(p.param.name); });

// A session released with frames still queued stops its thread and drops them: nothing
// reaches the sink after the last call, nothing leaks.
TEST(QueueLifetimeTest, ReleaseWithFramesQueued) {
  TuningScope scope(SessionTuning{});
  std::size_t emitted = 0;
  {
    SessionSetup setup;
    setup.width = 640;
    setup.height = 360;
    Recording rec(setup);
    ASSERT_EQ(rec.status(), noErr);
    const std::vector<TimeValue64> times = Times(40, false);
    ASSERT_EQ(EncodeAll(rec, times), noErr);
    emitted = rec.samples.size();
    EXPECT_LT(emitted, times.size());  // x264 still holds some
    EXPECT_EQ(rec.stray(), 0);
  }
  SUCCEED() << emitted << " frames emitted before the release";
}

}  // namespace
}  // namespace quorvel::test
