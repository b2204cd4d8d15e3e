// Frame timing as peers read it: decode times that strictly increase whatever times the
// host gives (ffmpeg, GStreamer and our own reader), and steady recordings that read as
// their rate in ffprobe, mediainfo and GStreamer, also once the elementary stream is copied.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/testing/Peers.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

namespace {

using quorvel::testing::RunCommand;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool Have(const char* tool) { return quorvel::testing::HaveProgram(tool); }

// Host display times in thousandths of a second.
std::vector<int> Steady(double fps, int frames) {
  std::vector<int> t;
  for (int i = 0; i < frames; ++i) t.push_back(static_cast<int>(std::lround(i * 1000 / fps)));
  return t;
}

struct HostTimes {
  const char* name;
  Fixed rate;              // SetCodecParams' frame rate
  std::vector<int> times;  // one CompressFrame each; a time not after the last is refused
  int end;                 // display end of the last frame
  const char* timeBase;    // the media's, as ffprobe gives it
};

std::vector<HostTimes> Cases() {
  std::vector<HostTimes> cases;
  cases.push_back({"Steady60", 60 << 16, Steady(60, 90), 1500, "1/600"});
  cases.push_back({"Ntsc", static_cast<Fixed>(29.97 * 65536 + 0.5), Steady(30000.0 / 1001, 60), 2002, "1/30000"});
  std::vector<int> jitter = Steady(60, 90);
  for (std::size_t i = 1; i < jitter.size(); ++i) jitter[i] += static_cast<int>((i * 5) % 7) - 3;
  cases.push_back({"Jittered3ms", 60 << 16, jitter, 1503, "1/1000"});
  std::vector<int> equal;
  for (int t : Steady(60, 60)) {
    equal.push_back(t);
    if (t % 5 == 0) equal.push_back(t);  // the same time again
  }
  cases.push_back({"EqualNeighbours", 60 << 16, equal, 1000, "1/600"});
  std::vector<int> gaps;
  for (int i = 0, t = 0; i < 60; ++i, t += (i % 15 == 0 ? 700 : 17)) gaps.push_back(t);
  cases.push_back({"Gaps", 60 << 16, gaps, gaps.back() + 17, "1/1000"});
  std::vector<int> ms;
  for (int i = 0; i < 60; ++i) ms.push_back(i);
  cases.push_back({"OneMillisecondSteps", 60 << 16, ms, 60, "1/1000"});
  std::vector<int> mixed;
  for (int i = 0, t = 0; i < 80; ++i, t += (i % 4 == 0 ? 50 : 1)) mixed.push_back(t);
  cases.push_back({"BurstsAndPauses", 0, mixed, mixed.back() + 33, "1/1000"});
  // No expected rate, but a host calling at 60 a second: the movie still reads as 60.
  cases.push_back({"NoRateSteady60", 0, Steady(60, 90), 1500, "1/600"});
  return cases;
}

void PrintTo(const HostTimes& c, std::ostream* os) { *os << c.name; }

// Records the host's times through the exports (B-frames on, as SetCodecParams always
// allows them); *refused counts the frames CompressFrame refused.
bool Record(const HostTimes& c, const std::string& path, int* refused) {
  *refused = 0;
  const int width = 96;
  const int height = 64;
  if (InitializeQT() == 0) return false;
  bool ok = SetCodecParams(nullptr, nullptr, c.rate, 30, 0, 0, 0x200, 0, 0, 0) != 0 &&
            CreateCompressionSession(width, height) != 0 && CreateMovieFileQT(const_cast<char*>(path.c_str())) != 0 &&
            BeginMediaEditsQT(0) != 0;
  for (std::size_t i = 0; ok && i < c.times.size(); ++i) {
    const int next = i + 1 < c.times.size() ? c.times[i + 1] : c.end;
    std::vector<std::uint8_t> frame = HostFrame(width, height, static_cast<int>(i));
    if (CompressFrame(c.times[i], std::max(next - c.times[i], 1), frame.data()) == 0) ++*refused;
  }
  if (ok) ok = AnotherPassRequired() == 0 && GetLastErrorQT() == 0;
  if (ok) {
    EndMediaEditsQT();
    ok = GetLastErrorQT() == 0;
  }
  CloseMovieFileQT();
  DestroyCompressionSession();
  UninitializeQT();
  return ok;
}

std::vector<long long> Numbers(const std::string& text) {
  std::vector<long long> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "N/A") v.push_back(std::atoll(line.c_str()));
  }
  return v;
}

class HostTimesTest : public LibraryFixture, public ::testing::WithParamInterface<HostTimes> {};

TEST_P(HostTimesTest, DecodeTimesIncreaseForEveryPeer) {
  if (!Have("ffmpeg") || !Have("ffprobe") || !Have("gst-launch-1.0"))
    QUORVEL_PEER_MISSING("ffmpeg or GStreamer missing");
  const HostTimes& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("times.mov");
  int refused = 0;
  ASSERT_TRUE(Record(c, path, &refused)) << GetLastErrorQT();
  int repeats = 0;
  for (std::size_t i = 1; i < c.times.size(); ++i) repeats += c.times[i] <= c.times[i - 1] ? 1 : 0;
  EXPECT_EQ(refused, repeats) << "a frame at the time of the one before is refused, no other";
  const std::size_t frames = c.times.size() - static_cast<std::size_t>(repeats);

  // ffmpeg decodes and remuxes without a word about decode times.
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v warning -i '" + path + "' -f null - 2>&1"), "");
  EXPECT_EQ(
      RunCommand("ffmpeg -nostdin -v warning -i '" + path + "' -c copy -f mp4 -y '" + dir.File("copy.mp4") + "' 2>&1"),
      "");
  const std::vector<long long> dts =
      Numbers(RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 '" + path + "'"));
  ASSERT_EQ(dts.size(), frames);
  for (std::size_t i = 1; i < dts.size(); ++i) EXPECT_LT(dts[i - 1], dts[i]) << i;
  EXPECT_EQ(Trimmed(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" +
                               path + "'")),
            c.timeBase);

  // Our reader: every sample's decode time after the one before, durations positive.
  const std::string dump = RunCommand(std::string(QUORVEL_MOVDUMP) + " --samples '" + path + "'");
  std::istringstream lines(dump);
  long long last = -1;
  std::size_t samples = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(" dts ");
    if (line.find("sample ") == std::string::npos || at == std::string::npos) continue;
    const long long d = std::atoll(line.c_str() + at + 5);
    EXPECT_GT(d, last) << line;
    EXPECT_EQ(line.find("duration 0 "), std::string::npos) << line;
    last = d;
    ++samples;
  }
  EXPECT_EQ(samples, frames);

  int status = -1;
  const std::string gst = RunCommand(
      "gst-launch-1.0 -q filesrc location='" + path + "' ! qtdemux ! h264parse ! avdec_h264 ! fakesink 2>&1", &status);
  EXPECT_EQ(status, 0) << gst;
  EXPECT_EQ(gst.find("WARN"), std::string::npos) << gst;
}

INSTANTIATE_TEST_SUITE_P(Sequences, HostTimesTest, ::testing::ValuesIn(Cases()),
                         [](const auto& test) { return std::string(test.param.name); });

struct RateCase {
  const char* fps;       // quorvel record --fps
  const char* expected;  // as ffprobe writes the rate
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.fps; }

class SteadyRateTest : public ::testing::TestWithParam<RateCase> {};

// The command-line recorder at a steady rate: every peer reads that rate, and the media
// lasts as long as its edit.
TEST_P(SteadyRateTest, EveryPeerReadsTheRate) {
  if (!Have("ffmpeg") || !Have("ffprobe") || !Have("gst-launch-1.0") || !Have("mediainfo")) {
    QUORVEL_PEER_MISSING("ffmpeg, GStreamer or mediainfo missing");
  }
  const RateCase& c = GetParam();
  TempDir dir;
  const std::string movie = dir.File("steady.mov");
  const std::string input = dir.File("in.bgra");
  RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x96:rate=" + std::string(c.fps) +
             " -frames:v 150 -f rawvideo -pix_fmt bgra -y '" + input + "'");
  int status = -1;
  RunCommand(std::string(QUORVEL_CLI) + " record --quiet --size 160x96 --fps " + c.fps + " --input '" + input + "' '" +
                 movie + "' 2>&1",
             &status);
  ASSERT_EQ(status, 0);

  auto probe = [](const std::string& file, const std::string& field) {
    return Trimmed(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=" + field +
                              " -of default=nw=1:nk=1 '" + file + "'"));
  };
  EXPECT_EQ(probe(movie, "r_frame_rate"), c.expected);
  EXPECT_EQ(probe(movie, "avg_frame_rate"), c.expected);
  EXPECT_EQ(probe(movie, "nb_frames"), "150");
  const std::string info =
      RunCommand("mediainfo --Inform='Video;%FrameRate_Mode% %FrameRate_Num%/%FrameRate_Den%' '" + movie + "'");
  EXPECT_EQ(info.rfind("CFR", 0), 0u) << info;
  // The media lasts as long as its edit: the stream's duration is 150 frames.
  const double seconds = std::atof(probe(movie, "duration").c_str());
  double num = 0;
  double den = 1;
  std::sscanf(c.expected, "%lf/%lf", &num, &den);
  EXPECT_NEAR(seconds, 150 * den / num, 0.0011);

  const std::string caps = RunCommand("gst-launch-1.0 -v filesrc location='" + movie +
                                      "' ! qtdemux ! h264parse ! avdec_h264 ! fakesink 2>&1");
  EXPECT_NE(caps.find(std::string("framerate=(fraction)") + c.expected), std::string::npos) << caps;

  // The elementary stream copied out keeps the rate: its timing says it.
  const std::string raw = dir.File("copy.h264");
  RunCommand("ffmpeg -nostdin -v error -i '" + movie + "' -c:v copy -y '" + raw + "'");
  EXPECT_EQ(probe(raw, "r_frame_rate"), c.expected);
  const std::string rawCaps =
      RunCommand("gst-launch-1.0 -v filesrc location='" + raw + "' ! h264parse ! fakesink 2>&1");
  EXPECT_NE(rawCaps.find(std::string("framerate=(fraction)") + c.expected), std::string::npos) << rawCaps;
}

INSTANTIATE_TEST_SUITE_P(Rates, SteadyRateTest,
                         ::testing::Values(RateCase{"60", "60/1"}, RateCase{"30000/1001", "30000/1001"},
                                           RateCase{"25", "25/1"}),
                         [](const auto& test) {
                           std::string name = test.param.fps;
                           return name == "30000/1001" ? std::string("Ntsc") : "Fps" + name;
                         });

}  // namespace
