// The largest frames a session takes decode in ffmpeg and GStreamer; one macroblock row or
// column more is refused when the session is created.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "SessionHarness.h"
#include "platform/BigEndian.h"
#include "platform/testing/TestSupport.h"

namespace quorvel::test {
namespace {

struct SizeCase {
  int width;
  int height;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

// An H.264 elementary stream (start codes, parameter sets first) from the session's samples.
std::vector<UInt8> AnnexB(const std::vector<Sample>& samples) {
  std::vector<UInt8> out;
  auto put = [&out](const UInt8* nal, std::size_t size) {
    const UInt8 start[4] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), nal, nal + size);
  };
  std::vector<UInt8> avcC = Extension(samples.front().description, "avcC");
  const std::size_t spsSize = core::LoadU16(&avcC.at(6));
  put(&avcC.at(8), spsSize);
  const std::size_t ppsAt = 8 + spsSize + 1;
  const std::size_t ppsSize = core::LoadU16(&avcC.at(ppsAt));
  put(&avcC.at(ppsAt + 2), ppsSize);
  for (const Sample& s : samples) {
    std::size_t at = 0;
    while (at + 4 <= s.data.size()) {
      const std::size_t n = core::LoadU32(&s.data[at]);
      put(&s.data[at + 4], n);
      at += 4 + n;
    }
  }
  return out;
}

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class LargestFrameTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LargestFrameTest, DecodesInFfmpegAndGStreamer) {
  const SizeCase c = GetParam();
  SessionSetup setup;
  setup.width = c.width;
  setup.height = c.height;
  setup.temporal = false;  // two key frames: the least work at this size
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  // Flat grey with a bright band: drawing 35 million pixels one by one would take longer
  // than encoding them.
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(rec.session()), &buffer),
      kCVReturnSuccess);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  auto* base = static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffer));
  ASSERT_NE(base, nullptr);
  const std::size_t rowBytes = CVPixelBufferGetBytesPerRow(buffer);
  for (int frame = 0; frame < 2; ++frame) {
    for (int y = 0; y < c.height; ++y) {
      std::memset(base + y * rowBytes, (y / 64 + frame) % 2 == 0 ? 0x80 : 0xC0, rowBytes);
    }
    ASSERT_EQ(ICMCompressionSessionEncodeFrame(rec.session(), buffer, frame * 33, 33, 3, nullptr, nullptr, nullptr),
              noErr);
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  CVPixelBufferRelease(buffer);
  ASSERT_EQ(rec.Complete(), noErr);
  ASSERT_EQ(rec.samples.size(), 2u);

  const quorvel::testing::TempDir folder("quorvel-size");
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  const std::string stream = dir + "/largest.h264";
  const std::vector<UInt8> bytes = AnnexB(rec.samples);
  std::ofstream(stream, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Both decoders write the luma planes of every frame: 2 frames of width x height bytes.
  const long expected = 2L * c.width * c.height;
  const std::string ffmpegOut = dir + "/ffmpeg.y";
  const std::string ffmpeg =
      "ffmpeg -v error -nostdin -i '" + stream + "' -f rawvideo -pix_fmt gray '" + ffmpegOut + "'";
  EXPECT_EQ(std::system(ffmpeg.c_str()), 0) << ffmpeg;
  EXPECT_EQ(FileSize(ffmpegOut), expected);
  const std::string gstOut = dir + "/gst.y";
  const std::string gst = "gst-launch-1.0 -q filesrc location='" + stream +
                          "' ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=GRAY8 ! filesink location='" +
                          gstOut + "'";
  EXPECT_EQ(std::system(gst.c_str()), 0) << gst;
  EXPECT_EQ(FileSize(gstOut), expected);
}

// The widest frame (x264's 16384 pixels, 136 macroblock rows), and the largest area
// (139264 macroblocks exactly).
INSTANTIATE_TEST_SUITE_P(Limits, LargestFrameTest, ::testing::Values(SizeCase{16384, 2176}, SizeCase{8192, 4352}));

// One macroblock beyond the limit in either direction, or in the area, and sizes whose
// padding would overflow: refused at creation with paramErr, nothing made.
TEST(FrameSizeLimitTest, SessionRefusesWhatNoDecoderTakes) {
  const SizeCase refused[] = {{16384, 2177},    {2177, 16384},    {8192, 4353}, {16384, 16384},
                              {2147483647, 64}, {64, 2147483647}, {16385, 16}};
  for (const SizeCase& c : refused) {
    ICMCompressionSessionRef session = reinterpret_cast<ICMCompressionSessionRef>(1);
    EXPECT_EQ(ICMCompressionSessionCreate(nullptr, c.width, c.height, kH264CodecType, 1000, nullptr, nullptr, nullptr,
                                          &session),
              paramErr)
        << c.width << "x" << c.height;
    EXPECT_EQ(session, nullptr);
  }
}

}  // namespace
}  // namespace quorvel::test
