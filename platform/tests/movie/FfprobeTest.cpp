// What another reader makes of our files: ffprobe lists every packet with its display and
// decode times, duration, size and key flag, and the stream's frame count and codec.
#include <gtest/gtest.h>

#include "MovieTestSupport.h"
#include "platform/testing/Peers.h"

namespace {

using namespace quorvel::movie::testing;

class FfprobeTest : public ::testing::TestWithParam<FramePlan> {};

TEST_P(FfprobeTest, ShowsEveryFrameAtItsDisplayTime) {
#ifndef QUORVEL_FFPROBE
  QUORVEL_PEER_MISSING("ffprobe not found at configure time");
#else
  const FramePlan& plan = GetParam();
  TempDir dir;
  const std::string path = dir.File("probe.mov");
  VideoMovie m;
  ASSERT_EQ(CreateStorageAt(path, &m.dh, &m.movie), noErr);
  ASSERT_EQ(AddVideoTrack(&m, 320, 240), noErr);
  DescriptionPtr desc = MakeImageDescription(320, 240);
  const std::vector<PlannedSample> samples = PlanSamples(plan);
  ASSERT_EQ(AddPlannedSamples(m.media, samples, desc.get()), noErr);
  ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);

  int exitCode = -1;
  std::string output = RunCommand(std::string(QUORVEL_FFPROBE) +
                                      " -v error -show_streams -show_packets -of json '" + path + "' 2>/dev/null",
                                  &exitCode);
  ASSERT_EQ(exitCode, 0) << output;
  Json probe;
  ASSERT_TRUE(ParseJson(output, &probe)) << output;
  ASSERT_EQ(probe["streams"].array.size(), 1u);
  const Json& stream = probe["streams"][0];
  EXPECT_EQ(stream["codec_name"].string, "h264");
  EXPECT_EQ(stream["codec_type"].string, "video");
  EXPECT_EQ(stream["time_base"].string, "1/1000");
  EXPECT_EQ(stream["nb_frames"].Int(), static_cast<long long>(samples.size()));
  const ExpectedTimes expected = Expect(plan);
  EXPECT_EQ(stream["duration_ts"].Int(), expected.displayDuration);

  const Json& packets = probe["packets"];
  ASSERT_EQ(packets.array.size(), samples.size());
  for (std::size_t j = 0; j < samples.size(); ++j) {
    SCOPED_TRACE(j);
    const Json& p = packets[j];
    EXPECT_EQ(p["pts"].Int(), expected.displayTimes[j]);
    EXPECT_EQ(p["dts"].Int(), expected.decodeTimes[j] - expected.delay);
    // With reordered frames ffprobe derives packet durations itself instead of taking
    // the decode durations, so they are compared only in decode-ordered plans.
    if (plan.decodeOrder.empty()) {
      EXPECT_EQ(p["duration"].Int(), expected.durations[j]);
    }
    EXPECT_EQ(p["size"].Int(), samples[j].size);
    EXPECT_EQ(p["flags"].string.find('K') != std::string::npos, samples[j].sync);
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Plans, FfprobeTest, ::testing::ValuesIn(StandardPlans()),
                         [](const auto& tpi) { return tpi.param.name; });

}  // namespace
