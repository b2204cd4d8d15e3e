// x264 encoder runs: opening, encoding, draining, restarting with forced P frames; and the
// runs as a session strings them together.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "SessionHarness.h"
#include "X264Run.h"

namespace quorvel::codec {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// A plain I420 picture whose content moves with `frame`.
struct Picture {
  Picture() : planes(kWidth * kHeight * 3 / 2) {
    x264_picture_init(&picture);
    picture.img.i_csp = X264_CSP_I420;
    picture.img.i_plane = 3;
    picture.img.plane[0] = planes.data();
    picture.img.plane[1] = planes.data() + kWidth * kHeight;
    picture.img.plane[2] = planes.data() + kWidth * kHeight * 5 / 4;
    picture.img.i_stride[0] = kWidth;
    picture.img.i_stride[1] = picture.img.i_stride[2] = kWidth / 2;
  }
  x264_picture_t* At(int frame, SInt64 pts) {
    for (int i = 0; i < kWidth * kHeight; ++i)
      planes[i] = static_cast<UInt8>((i % kWidth) * 3 + frame * 7 + i / kWidth);
    std::fill(planes.begin() + kWidth * kHeight, planes.end(), static_cast<UInt8>(128 + frame % 5));
    picture.i_pts = pts;
    picture.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(33));
    return &picture;
  }
  std::vector<UInt8> planes;
  x264_picture_t picture;
};

EncoderPlan BFramePlan() {
  OptionValues o;
  o.allowTemporalCompression = true;
  o.allowFrameReordering = true;
  return PlanFor(o, kWidth, kHeight, 1000);
}

// Encodes `frames` pictures and drains the run; the units in the order they came out.
std::vector<AccessUnit> EncodeRun(X264Run& run, int frames) {
  Picture picture;
  std::vector<AccessUnit> units;
  AccessUnit unit;
  bool produced = false;
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(run.Encode(picture.At(i, i * 33), &unit, &produced), noErr);
    if (produced) units.push_back(unit);
  }
  for (;;) {
    EXPECT_EQ(run.Drain(&unit, &produced), noErr);
    if (!produced) break;
    units.push_back(unit);
  }
  return units;
}

TEST(X264RunTest, EncodesEveryPictureAndDrainsTheRest) {
  X264Run run;
  ASSERT_EQ(run.Open(BFramePlan(), RunSettings{}, false), noErr);
  EXPECT_TRUE(run.reordering());
  std::vector<AccessUnit> units = EncodeRun(run, 30);
  ASSERT_EQ(units.size(), 30u);
  EXPECT_EQ(run.submitted(), 30u);
  EXPECT_EQ(units[0].flags & mediaSampleNotSync, 0u);
  EXPECT_EQ(units[0].type, kICMFrameType_I);
  std::vector<SInt64> pts;
  for (const AccessUnit& u : units) {
    EXPECT_GE(u.pts, u.dts);
    EXPECT_EQ(u.displayDuration, 33);
    EXPECT_NE(u.flags & mediaSampleEarlierDisplayTimesAllowed, 0u);
    pts.push_back(u.pts);
  }
  std::sort(pts.begin(), pts.end());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(pts[i], i * 33);
  EXPECT_TRUE(std::any_of(units.begin(), units.end(), [](const AccessUnit& u) { return u.type == kICMFrameType_B; }));
}

// A restarted run begins at an IDR frame, codes the next four pictures as P frames (so its
// decode times cannot fall behind its display times) and keeps the parameter sets.
TEST(X264RunTest, RestartKeepsParameterSetsAndForcesPFrames) {
  X264Run first;
  ASSERT_EQ(first.Open(BFramePlan(), RunSettings{}, false), noErr);
  std::vector<UInt8> sps, pps;
  ASSERT_EQ(first.ParameterSets(&sps, &pps), noErr);
  EXPECT_EQ(sps.at(0) & 0x1F, 7);
  EXPECT_EQ(pps.at(0) & 0x1F, 8);
  EncodeRun(first, 10);
  first.Close();
  EXPECT_FALSE(first.open());

  X264Run again;
  ASSERT_EQ(again.Open(BFramePlan(), RunSettings{}, true), noErr);
  std::vector<UInt8> sps2, pps2;
  ASSERT_EQ(again.ParameterSets(&sps2, &pps2), noErr);
  EXPECT_EQ(sps2, sps);
  EXPECT_EQ(pps2, pps);
  std::vector<AccessUnit> units = EncodeRun(again, 20);
  ASSERT_EQ(units.size(), 20u);
  // In decode order: the IDR frame, then the four forced P frames in display order.
  EXPECT_EQ(units[0].type, kICMFrameType_I);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(units[i].type, kICMFrameType_P) << i;
    EXPECT_EQ(units[i].pts, i * 33) << i;
  }
}

TEST(X264RunTest, RefusesWhatIsNotOpen) {
  X264Run run;
  Picture picture;
  AccessUnit unit;
  bool produced = true;
  EXPECT_EQ(run.Encode(picture.At(0, 0), &unit, &produced), codecErr);
  EXPECT_FALSE(produced);
  std::vector<UInt8> sps, pps;
  EXPECT_EQ(run.ParameterSets(&sps, &pps), codecErr);
  EXPECT_EQ(run.Drain(&unit, &produced), noErr);
  EXPECT_FALSE(produced);
  EncoderPlan odd = BFramePlan();
  odd.preset = "no such preset";
  EXPECT_EQ(run.Open(odd, RunSettings{}, false), codecErr);
}

}  // namespace
}  // namespace quorvel::codec

namespace quorvel::test {
namespace {

// Frames submitted after CompleteFrames continue the stream: a new IDR, the same
// parameter sets, decode times continuing, every display time kept.
TEST(X264RunTest, SessionContinuesAfterCompletingFrames) {
  for (bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "regular");
    Recording rec(SessionSetup{});
    ASSERT_EQ(rec.status(), noErr);
    std::vector<TimeValue64> times = Times(150, variable);
    const std::vector<std::size_t> cuts = {0, 40, 41, 100, 150};
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      for (std::size_t i = cuts[k]; i < cuts[k + 1]; ++i) {
        ASSERT_EQ(rec.Encode(PatchPicture, static_cast<int>(i), times[i], DurationAt(times, i)), noErr);
      }
      ASSERT_EQ(rec.Complete(), noErr);
      ASSERT_EQ(rec.samples.size(), cuts[k + 1]);
      // Each run begins with a sync sample.
      EXPECT_EQ(rec.samples[cuts[k]].flags & mediaSampleNotSync, 0u);
    }
    for (const Sample& s : rec.samples) {
      ASSERT_GT(s.decodeDuration, 0);
      ASSERT_GE(s.displayOffset, 0);
      EXPECT_EQ(s.description, rec.samples[0].description);
    }
    std::string error;
    std::vector<DecodedFrame> decoded = Decode(rec.samples, &error);
    ASSERT_TRUE(error.empty()) << error;
    ExpectFramesMatch(decoded, times, 96);
    EXPECT_EQ(rec.stray(), 0);
  }
}

// x264's own lines (its start-up banner among them) never reach standard error.
TEST(X264RunTest, EncoderWritesNothingToStandardError) {
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), STDERR_FILENO);
  {
    SessionSetup setup;
    setup.width = 33;
    setup.height = 17;
    setup.limits = {{2000, 1.0f}};
    Recording rec(setup);
    if (rec.status() == noErr) {
      EncodeAll(rec, Times(30, true));
      rec.Complete();
    }
  }
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  long written = std::ftell(capture);
  std::fseek(capture, 0, SEEK_END);
  written = std::ftell(capture);
  std::fclose(capture);
  EXPECT_EQ(written, 0);
}

// Rolling window over decode time: the most bytes any window of `seconds` holds.
std::size_t WorstWindow(const std::vector<Sample>& samples, double seconds) {
  std::vector<TimeValue64> decode;
  TimeValue64 t = 0;
  for (const Sample& s : samples) {
    decode.push_back(t);
    t += s.decodeDuration;
  }
  const TimeValue64 span = static_cast<TimeValue64>(seconds * 1000);
  std::size_t worst = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::size_t bytes = 0;
    for (std::size_t j = i; j < samples.size() && decode[j] < decode[i] + span; ++j) bytes += samples[j].data.size();
    worst = std::max(worst, bytes);
  }
  return worst;
}

// Noise: as hard to compress as pictures get.
Rgb NoisePicture(int frame, int x, int y) {
  UInt32 h =
      static_cast<UInt32>(x) * 73856093u ^ static_cast<UInt32>(y) * 19349663u ^ static_cast<UInt32>(frame) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995;
  h ^= h >> 15;
  return {static_cast<int>(h & 255), static_cast<int>((h >> 8) & 255), static_cast<int>((h >> 16) & 255)};
}

struct LimitCase {
  const char* name;
  std::vector<ICMDataRateLimit> limits;
  CodecQ quality;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class HardLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HardLimitTest, NoWindowCarriesMoreThanItsLimit) {
  SessionSetup setup;
  setup.width = 128;
  setup.height = 96;
  setup.limits = GetParam().limits;
  setup.quality = GetParam().quality;
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  std::vector<TimeValue64> times = Times(180, true);
  for (std::size_t i = 0; i < times.size(); ++i) {
    ASSERT_EQ(rec.Encode(NoisePicture, static_cast<int>(i), times[i], DurationAt(times, i)), noErr);
  }
  ASSERT_EQ(rec.Complete(), noErr);
  ASSERT_EQ(rec.samples.size(), times.size());
  for (const ICMDataRateLimit& limit : setup.limits) {
    std::size_t worst = WorstWindow(rec.samples, limit.dataDuration);
    EXPECT_LE(worst, static_cast<std::size_t>(limit.dataSize)) << limit.dataDuration << " s";
    // The limit was what held the rate down (noise at this quality needs far more).
    EXPECT_GE(worst, static_cast<std::size_t>(limit.dataSize) / 3) << limit.dataDuration << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, HardLimitTest,
                         ::testing::Values(LimitCase{"OnePerSecond", {{60000, 1.0f}}, codecNormalQuality},
                                           LimitCase{"TwoLimits", {{30000, 0.5f}, {90000, 2.0f}}, codecHighQuality},
                                           LimitCase{"LosslessAsked", {{60000, 1.0f}}, codecLosslessQuality}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quorvel::test
