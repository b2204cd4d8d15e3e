// The decode timeline: decode times, durations and display offsets from x264's time stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "DecodeTimeline.h"
#include "SessionHarness.h"

namespace quorvel::codec {
namespace {

struct UnitCase {
  SInt64 pts;
  SInt64 dts;
  SInt64 decode;  // expected D
  SInt64 duration;
  SInt64 offset;
};

AccessUnit Unit(SInt64 pts, SInt64 dts, TimeValue64 displayDuration) {
  AccessUnit u;
  u.data = {1, 2, 3};
  u.pts = pts;
  u.dts = dts;
  u.displayDuration = displayDuration;
  return u;
}

// Decode order of x264 with a B pyramid (reorder depth 2): decode times start at 0, each
// lasts until the next, offsets put every frame back at its display time (shifted by the
// reorder delay, 67 here), and the last frame lasts its own display duration.
TEST(DecodeTimelineTest, PyramidStampsBecomeDecodeTimesAndOffsets) {
  const UnitCase cases[] = {
      {0, -67, 0, 33, 67},  {150, -34, 33, 34, 184}, {67, 0, 67, 33, 67},
      {33, 33, 100, 34, 0}, {100, 67, 134, 33, 33},  {300, 100, 167, 33, 200},
  };
  DecodeTimeline timeline;
  timeline.ResetPass();
  for (SInt64 pts : {0, 33, 67, 100, 150, 300}) {
    EXPECT_EQ(timeline.PtsOf(1000 + pts), pts);
    timeline.Submit(1000 + pts, 33);
  }
  timeline.BeginRun();
  std::vector<TimedFrame> out;
  for (const UnitCase& c : cases) timeline.Place(Unit(c.pts, c.dts, 33), nullptr, &out);
  // Held: the latest displayed frame (300) and the one decoded before it.
  EXPECT_EQ(out.size(), 4u);
  timeline.EndRun(&out);
  ASSERT_EQ(out.size(), std::size(cases));
  timeline.EndRun(&out);
  EXPECT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].decode, cases[i].decode) << i;
    EXPECT_EQ(out[i].decodeDuration, cases[i].duration) << i;
    EXPECT_EQ(out[i].offset, cases[i].offset) << i;
    EXPECT_EQ(out[i].displayTime, 1000 + cases[i].pts) << i;
  }
}

// A new run starts exactly where the previous one ended; decode times stay strictly
// increasing when x264's stamps do not; an offset is never negative.
TEST(DecodeTimelineTest, RunsFollowEachOtherAndDecodeTimesIncrease) {
  DecodeTimeline timeline;
  timeline.ResetPass();
  for (SInt64 pts : {0, 33, 66, 99}) timeline.Submit(pts, 33);
  timeline.BeginRun();
  std::vector<TimedFrame> out;
  auto place = [&](SInt64 pts, SInt64 dts) { timeline.Place(Unit(pts, dts, 33), nullptr, &out); };
  place(0, 0);
  place(33, 33);
  timeline.EndRun(&out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.back().decode + out.back().decodeDuration, 66);  // its own display duration

  timeline.BeginRun();
  place(66, 40);  // the new run's stamps start below the previous run's end
  place(99, 40);  // and repeat
  timeline.EndRun(&out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2].decode, 66);
  EXPECT_EQ(out[3].decode, 67);
  for (const TimedFrame& f : out) EXPECT_GE(f.offset, 0);
  EXPECT_EQ(out[3].decode + out[3].offset, 99);
}

// The last frame lasts no longer than the latest display end seen.
TEST(DecodeTimelineTest, LastFrameEndsAtTheLatestDisplayEnd) {
  DecodeTimeline timeline;
  timeline.ResetPass();
  timeline.Submit(0, 10);
  timeline.BeginRun();
  std::vector<TimedFrame> out;
  timeline.Place(Unit(0, 0, 500), nullptr, &out);
  EXPECT_TRUE(out.empty());
  timeline.EndRun(&out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].decodeDuration, 10);
}

}  // namespace
}  // namespace quorvel::codec

namespace quorvel::test {
namespace {

// Right after a restart the new run's decode times must fit between the previous run's end
// and its own display times, even when its first frames come 2 ms apart.
TEST(DecodeTimelineTest, SessionRestartsWithCloseFrames) {
  Recording rec(SessionSetup{});
  ASSERT_EQ(rec.status(), noErr);
  std::vector<TimeValue64> times = Times(40, false);
  for (int i = 0; i < 30; ++i) times.push_back(times.back() + (i < 12 ? 2 : 33));
  for (std::size_t i = 0; i < times.size(); ++i) {
    ASSERT_EQ(rec.Encode(PatchPicture, static_cast<int>(i), times[i], DurationAt(times, i)), noErr);
    if (i == 39) {
      ASSERT_EQ(rec.Complete(), noErr);
    }
  }
  ASSERT_EQ(rec.Complete(), noErr);
  ASSERT_EQ(rec.samples.size(), times.size());
  std::vector<TimeValue64> shown = ShownTimes(rec.samples);
  std::sort(shown.begin(), shown.end());
  for (std::size_t i = 0; i < times.size(); ++i) ASSERT_EQ(shown[i], times[i] - times[0]) << i;
  std::string error;
  ExpectFramesMatch(Decode(rec.samples, &error), times, 96);
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

struct EndCase {
  int fps;
  int frames;
  bool multiPass;
};
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.frames << "_at_" << c.fps << (c.multiPass ? "_multi" : "_single");
}

Rgb Varied(int frame, int x, int y) {
  int v = (x * 7 + y * 3 + frame * 29 + (frame * frame) % 13 * x) & 255;
  return {v, (v * 3 + y) & 255, (255 - v + x * frame) & 255};
}

// The movie ends its display at the latest displayed sample plus that sample's decode
// duration. For that to be the host's last display time plus its own display duration, the
// latest displayed frame must last its own display duration on the decode timeline too,
// whatever frames a B pyramid decodes after it. Host times are i * 1000 / fps truncated, so
// neighbouring durations differ by a millisecond.
class MovieEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(MovieEndTest, LatestDisplayedFrameLastsItsOwnDuration) {
  const EndCase& c = GetParam();
  SessionSetup setup;
  setup.width = 64;
  setup.height = 48;
  setup.frameRate = c.fps << 16;
  setup.multiPass = c.multiPass;
  if (c.multiPass) setup.averageDataRate = 200 * 1024;
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  auto time = [&](int i) { return static_cast<TimeValue64>(i) * 1000 / c.fps; };
  auto pass = [&] {
    for (int i = 0; i < c.frames; ++i) ASSERT_EQ(rec.Encode(Varied, i, time(i), time(i + 1) - time(i)), noErr) << i;
    ASSERT_EQ(rec.Complete(), noErr);
  };
  if (c.multiPass) {
    ICMCompressionPassModeFlags flags = 0;
    ASSERT_TRUE(ICMCompressionSessionSupportsMultiPassEncoding(rec.session(), 0, &flags));
    for (Boolean done = false; !done;) {  // analysis passes until the final one is next
      ASSERT_EQ(rec.BeginPass(flags), noErr);
      pass();
      ASSERT_EQ(rec.EndPass(), noErr);
      ASSERT_EQ(ICMCompressionSessionProcessBetweenPasses(rec.session(), 0, &done, &flags), noErr);
    }
    ASSERT_EQ(rec.BeginPass(flags), noErr);
    pass();
    ASSERT_EQ(rec.EndPass(), noErr);
  } else {
    pass();
  }
  ASSERT_EQ(rec.samples.size(), static_cast<std::size_t>(c.frames));

  std::vector<TimeValue64> display = MediaDisplayTimes(rec.samples);
  std::size_t latest = 0;
  for (std::size_t i = 0; i < display.size(); ++i) {
    EXPECT_GE(rec.samples[i].displayOffset, 0) << i;
    if (display[i] >= display[latest]) latest = i;
  }
  const TimeValue64 start = *std::min_element(display.begin(), display.end());
  EXPECT_EQ(display[latest] + rec.samples[latest].decodeDuration - start, time(c.frames));
  std::vector<TimeValue64> shown = ShownTimes(rec.samples);
  std::sort(shown.begin(), shown.end());
  for (int i = 0; i < c.frames; ++i) ASSERT_EQ(shown[i], time(i)) << i;
}

std::vector<EndCase> EndCases() {
  std::vector<EndCase> cases;
  for (bool multi : {false, true}) {
    for (int fps : {7, 24, 25, 30, 60}) {
      for (int frames : {1, 2, 5, 30, 61}) cases.push_back({fps, frames, multi});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, MovieEndTest, ::testing::ValuesIn(EndCases()));

}  // namespace
}  // namespace quorvel::test
