// Movies recorded through the exports, read back by real peers: ffprobe for the stream,
// its frames, times and colour tags; ffmpeg's decoder for the pixels; GStreamer's demuxer
// and decoder for a clean decode; and ffmpeg's own libx264 encode of the same frames as
// the bar for picture quality.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/LibraryFixture.h"
#include "support/Recorder.h"

namespace {

using quorvel::testing::RunCommand;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string StreamField(const std::string& path, const std::string& field) {
  std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=" + field +
                               " -of default=nw=1:nk=1 '" + path + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Decoded pictures as RGB, top-down, one after the other.
std::string DecodeToRgb(const std::string& path) {
  return RunCommand("ffmpeg -v error -i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
}

// The RGB colour that the frame conversion's full-range Y'CbCr samples for (r, g, b) stand
// for: each product truncated toward zero, then the inverse matrix.
std::array<double, 3> ConvertedColour(int r, int g, int b) {
  auto t = [](double v) { return std::trunc(v); };
  const double y = t(0.299 * r) + t(0.587 * g) + t(0.114 * b);
  const double cb = t(0.5 * b) + t(-0.1687 * r) + t(-0.3313 * g);
  const double cr = t(0.5 * r) + t(-0.4187 * g) + t(-0.0813 * b);
  return {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
}

// Mean squared error of decoded RGB frames against the frames that were recorded.
double SourceMse(const std::string& decoded, const RecordingPlan& plan) {
  const std::size_t frameBytes = static_cast<std::size_t>(plan.width) * plan.height * 3;
  double squared = 0;
  std::size_t count = 0;
  for (int i = 0; i < plan.frames && (i + 1) * frameBytes <= decoded.size(); ++i) {
    std::vector<std::uint8_t> source = HostFrame(plan.width, plan.height, i);
    for (int y = 0; y < plan.height; ++y) {
      const std::uint8_t* src = source.data() + static_cast<std::size_t>(plan.height - 1 - y) * plan.width * 4;
      const char* dec = decoded.data() + i * frameBytes + static_cast<std::size_t>(y) * plan.width * 3;
      for (int x = 0; x < plan.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          const double d = static_cast<std::uint8_t>(dec[x * 3 + c]) - double(src[x * 4 + 2 - c]);
          squared += d * d;
          ++count;
        }
      }
    }
  }
  return count == 0 ? 65025.0 : squared / static_cast<double>(count);
}

// What the frame conversion alone costs against the recorded frames: the colours its
// truncated products stand for, rounded to 8 bits as a decoder would show them.
double ConversionMse(const RecordingPlan& plan) {
  double squared = 0;
  std::size_t count = 0;
  for (int i = 0; i < plan.frames; ++i) {
    std::vector<std::uint8_t> source = HostFrame(plan.width, plan.height, i);
    for (std::size_t p = 0; p < source.size(); p += 4) {
      const std::array<double, 3> converted = ConvertedColour(source[p + 2], source[p + 1], source[p]);
      for (int c = 0; c < 3; ++c) {
        const double shown = std::clamp(std::round(converted[static_cast<std::size_t>(c)]), 0.0, 255.0);
        const double d = shown - source[p + 2 - static_cast<std::size_t>(c)];
        squared += d * d;
        ++count;
      }
    }
  }
  return squared / static_cast<double>(count);
}

double PsnrOf(double mse) { return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)); }

struct PeerCase {
  const char* name;
  RecordingPlan plan;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

RecordingPlan Plan(int width, int height, int frames) {
  RecordingPlan plan;
  plan.width = width;
  plan.height = height;
  plan.frames = frames;
  return plan;
}

std::vector<PeerCase> Cases() {
  std::vector<PeerCase> cases;
  cases.push_back({"SinglePass", Plan(160, 96, 40)});
  RecordingPlan multi = Plan(160, 96, 40);
  multi.multiPass = true;
  multi.dataRateMode = 1;
  multi.averageRate = 60;
  cases.push_back({"MultiPassBitRate", multi});
  RecordingPlan multiQuality = Plan(160, 96, 30);
  multiQuality.multiPass = true;
  multiQuality.quality = 0x300;
  cases.push_back({"MultiPassQuality", multiQuality});
  cases.push_back({"OddSize", Plan(75, 49, 30)});
  RecordingPlan vfr = Plan(128, 80, 24);
  for (int i = 0, t = 0; i < vfr.frames; ++i) {
    vfr.times.push_back(t);
    t += (i % 3 == 0) ? 17 : (i % 3 == 1 ? 50 : 33);
  }
  cases.push_back({"VariableFrameRate", vfr});
  RecordingPlan limited = Plan(160, 96, 60);
  limited.dataRateMode = 2;
  limited.limitRate = 40;
  cases.push_back({"HardLimit", limited});
  return cases;
}

class PeerRead : public LibraryFixture, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerRead, FfprobeFfmpegAndGStreamerAgree) {
  const RecordingPlan& plan = GetParam().plan;
  TempDir dir;
  const std::string path = dir.File("peer.mov");
  std::string step;
  ASSERT_TRUE(RecordMovie(plan, path, &step)) << step;

  EXPECT_EQ(StreamField(path, "codec_name"), "h264");
  // H.264 4:2:0 crops in whole pixel pairs: an odd size is coded one column or row larger
  // (the edge repeated), and the track and the clean aperture carry the host's size.
  const int codedWidth = (plan.width + 1) & ~1;
  const int codedHeight = (plan.height + 1) & ~1;
  EXPECT_EQ(StreamField(path, "width"), std::to_string(codedWidth));
  EXPECT_EQ(StreamField(path, "height"), std::to_string(codedHeight));
  const std::string dump = RunCommand(std::string(QUORVEL_MOVDUMP) + " '" + path + "'");
  const std::string trackSize = "'vide' " + std::to_string(plan.width) + "x" + std::to_string(plan.height);
  EXPECT_NE(dump.find(trackSize), std::string::npos) << dump;
  EXPECT_EQ(dump.find("[clap") != std::string::npos, codedWidth != plan.width || codedHeight != plan.height) << dump;
  EXPECT_EQ(StreamField(path, "color_range"), "tv");
  EXPECT_EQ(StreamField(path, "color_space"), "smpte170m");
  EXPECT_EQ(StreamField(path, "color_primaries"), "bt709");
  EXPECT_EQ(StreamField(path, "color_transfer"), "bt709");

  // Every frame, shown at the host's display times (relative to the first frame).
  std::vector<std::string> times =
      SplitLines(RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts "
                            "-of csv=p=0 '" +
                            path + "'"));
  ASSERT_EQ(times.size(), static_cast<std::size_t>(plan.frames));
  for (int i = 0; i < plan.frames; ++i) {
    const int expected = plan.times.empty() ? i * 33 : plan.times[static_cast<std::size_t>(i)] - plan.times[0];
    EXPECT_EQ(std::atoi(times[static_cast<std::size_t>(i)].c_str()), expected) << "frame " << i;
  }

  // Flat patches come back within 4 of the colour the frame conversion gives them, and
  // within 6 of the host's colour: the conversion's truncated products alone move some
  // colours by up to 4.4 (the table path is exact by definition).
  const std::string rgb = DecodeToRgb(path);
  const std::size_t frameBytes = static_cast<std::size_t>(codedWidth) * codedHeight * 3;
  ASSERT_EQ(rgb.size(), frameBytes * static_cast<std::size_t>(plan.frames));
  const std::vector<std::uint8_t> source = HostFrame(plan.width, plan.height, 0);
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2 == 0 ? plan.width / 4 : 3 * plan.width / 4);
    const int y = (q < 2 ? 3 * plan.height / 8 : 3 * plan.height / 4);
    const std::uint8_t* src = source.data() + (static_cast<std::size_t>(plan.height - 1 - y) * plan.width + x) * 4;
    const char* dec = rgb.data() + (static_cast<std::size_t>(y) * codedWidth + x) * 3;
    const std::array<double, 3> defined = ConvertedColour(src[2], src[1], src[0]);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(static_cast<std::uint8_t>(dec[c]), defined[static_cast<std::size_t>(c)], 4)
          << "quadrant " << q << " channel " << c;
      EXPECT_NEAR(static_cast<std::uint8_t>(dec[c]), src[2 - c], 6) << "quadrant " << q << " channel " << c;
    }
  }

  int status = -1;
  RunCommand("gst-launch-1.0 -q filesrc location='" + path + "' ! qtdemux ! h264parse ! avdec_h264 ! fakesink 2>&1",
             &status);
  EXPECT_EQ(status, 0) << "GStreamer could not decode the movie";
}

INSTANTIATE_TEST_SUITE_P(Recordings, PeerRead, ::testing::ValuesIn(Cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// The same frames through ffmpeg's own libx264 at the same average rate, both decoded and
// measured against the frames the host recorded. Our pictures also carry the frame
// conversion's own loss (its truncated products: about 43.6 dB against the source on these
// frames, measured below), so the bar is ffmpeg's loss plus the conversion's, added as
// squared errors, less 1.5 dB of slack: the session's mapping to video range rounds once
// more, and the two encoders spend the same rate differently. (Measured: ours 37.8 dB,
// ffmpeg 40.6 dB, bar 37.4 dB.)
TEST_F(LibraryFixture, QualityMatchesFfmpegAtTheSameBitRate) {
  RecordingPlan plan = Plan(320, 192, 60);
  plan.dataRateMode = 1;
  plan.averageRate = 40;  // 40 * 1024 bytes/s = 327.68 kbit/s
  TempDir dir;
  const std::string ours = dir.File("ours.mov");
  std::string step;
  ASSERT_TRUE(RecordMovie(plan, ours, &step)) << step;

  const std::string raw = dir.File("frames.bgra");
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < plan.frames; ++i) {
      std::vector<std::uint8_t> frame = HostFrame(plan.width, plan.height, i);
      out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }
  const std::string theirs = dir.File("theirs.mov");
  int status = -1;
  RunCommand("ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(plan.width) + "x" +
                 std::to_string(plan.height) + " -r 30 -i '" + raw +
                 "' -vf vflip -c:v libx264 -preset veryfast -b:v 327680 " + "-pix_fmt yuv420p '" + theirs + "'",
             &status);
  ASSERT_EQ(status, 0);
  const double ourPsnr = PsnrOf(SourceMse(DecodeToRgb(ours), plan));
  const double theirMse = SourceMse(DecodeToRgb(theirs), plan);
  const double conversionMse = ConversionMse(plan);
  const double bar = PsnrOf(theirMse + conversionMse) - 1.5;
  RecordProperty("our_source_psnr", std::to_string(ourPsnr));
  RecordProperty("ffmpeg_source_psnr", std::to_string(PsnrOf(theirMse)));
  RecordProperty("conversion_psnr", std::to_string(PsnrOf(conversionMse)));
  EXPECT_GT(ourPsnr, bar) << "ours " << ourPsnr << " dB against the source, ffmpeg " << PsnrOf(theirMse)
                          << " dB, the conversion alone " << PsnrOf(conversionMse) << " dB";
}

}  // namespace
