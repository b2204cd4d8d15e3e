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
  TimedFrame ready;
  for (const UnitCase& c : cases) {
    if (timeline.Place(Unit(c.pts, c.dts, 33), nullptr, &ready)) out.push_back(ready);
  }
  EXPECT_EQ(out.size(), 5u);
  ASSERT_TRUE(timeline.EndRun(&ready));
  out.push_back(ready);
  EXPECT_FALSE(timeline.EndRun(&ready));
  ASSERT_EQ(out.size(), std::size(cases));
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
  TimedFrame ready;
  std::vector<TimedFrame> out;
  auto place = [&](SInt64 pts, SInt64 dts) {
    if (timeline.Place(Unit(pts, dts, 33), nullptr, &ready)) out.push_back(ready);
  };
  place(0, 0);
  place(33, 33);
  ASSERT_TRUE(timeline.EndRun(&ready));
  out.push_back(ready);
  EXPECT_EQ(out.back().decode + out.back().decodeDuration, 66);  // its own display duration

  timeline.BeginRun();
  place(66, 40);  // the new run's stamps start below the previous run's end
  place(99, 40);  // and repeat
  ASSERT_TRUE(timeline.EndRun(&ready));
  out.push_back(ready);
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
  TimedFrame ready;
  EXPECT_FALSE(timeline.Place(Unit(0, 0, 500), nullptr, &ready));
  ASSERT_TRUE(timeline.EndRun(&ready));
  EXPECT_EQ(ready.decodeDuration, 10);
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
