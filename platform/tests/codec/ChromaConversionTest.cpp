// 4:2:2 full range to 4:2:0 video range.
#include "ChromaConversion.h"

#include "ConversionCrew.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace quorvel::codec {
namespace {

// Nearest integer of an exact rational n / d (d > 0), ties away from zero.
int RoundRational(long n, long d) { return static_cast<int>(n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d))); }

TEST(RangeMappingTest, LumaIsTheNearestVideoRangeValue) {
  for (unsigned y = 0; y < 256; ++y) {
    // 16 + y * 219 / 255
    EXPECT_EQ(VideoRangeLuma(y), RoundRational(16 * 255 + static_cast<long>(y) * 219, 255)) << y;
  }
}

TEST(RangeMappingTest, AveragedChromaIsTheNearestVideoRangeValue) {
  for (unsigned sum = 0; sum <= 510; ++sum) {
    // 128 + (sum / 2 - 128) * 224 / 255 = 128 + (sum - 256) * 112 / 255
    int exact = 128 + RoundRational((static_cast<long>(sum) - 256) * 112, 255);
    int got = VideoRangeChroma(sum);
    // One rounding of the exact value; at an exact tie either neighbour is fine.
    bool tie = ((static_cast<long>(sum) - 256) * 112 * 2) % 255 == 0 && ((static_cast<long>(sum) - 256) * 112) % 255 != 0;
    if (tie) {
      EXPECT_LE(std::abs(got - exact), 1) << sum;
    } else {
      EXPECT_EQ(got, exact) << sum;
    }
  }
  EXPECT_EQ(VideoRangeChroma(2 * 255), 240);
  EXPECT_EQ(VideoRangeChroma(2 * 1), 16);
  EXPECT_EQ(VideoRangeChroma(2 * 128), 128);
}

struct Planes {
  Planes(int width, int height)
      : w(EvenUp(width)), h(EvenUp(height)), y(static_cast<std::size_t>(w) * h, 0xEE),
        cb(static_cast<std::size_t>(w / 2) * (h / 2), 0xEE), cr(cb.size(), 0xEE) {}
  PlanarImage Image() { return {{y.data(), cb.data(), cr.data()}, {w, w / 2, w / 2}}; }
  int w, h;
  std::vector<UInt8> y, cb, cr;
};

std::vector<UInt8> RandomPicture(int height, std::size_t rowBytes, unsigned seed) {
  std::vector<UInt8> src(rowBytes * height);
  std::mt19937 random(seed);
  for (UInt8& b : src) b = static_cast<UInt8>(random());
  return src;
}

class ConversionSizeTest : public ::testing::TestWithParam<std::pair<int, int>> {};

// The vector path gives exactly the portable results, tails and padding included.
TEST_P(ConversionSizeTest, VectorCodeMatchesPortableCode) {
  auto [width, height] = GetParam();
  const std::size_t rowBytes = ((width + 1) / 2 + 1) * 4 + 8;
  std::vector<UInt8> src = RandomPicture(height, rowBytes, static_cast<unsigned>(width * 131 + height));
  Planes fast(width, height);
  Planes portable(width, height);
  Convert2vuyToI420(src.data(), rowBytes, width, height, fast.Image());
  Convert2vuyToI420Portable(src.data(), rowBytes, width, height, portable.Image());
  EXPECT_EQ(fast.y, portable.y);
  EXPECT_EQ(fast.cb, portable.cb);
  EXPECT_EQ(fast.cr, portable.cr);

  // Every sample written, none left at the fill value's position by accident.
  for (int r = 0; r < fast.h; ++r) {
    const int sr = std::min(r, height - 1);
    for (int c = 0; c < fast.w; ++c) {
      const int sc = std::min(c, width - 1);  // the padding repeats the last column
      const UInt8* pair = &src[sr * rowBytes + (sc / 2) * 4];
      ASSERT_EQ(fast.y[r * fast.w + c], VideoRangeLuma(pair[1 + 2 * (sc & 1)])) << r << "," << c;
    }
  }
  for (int r = 0; r < fast.h / 2; ++r) {
    const int a = 2 * r;
    const int b = std::min(2 * r + 1, height - 1);  // an odd last row pairs with itself
    for (int k = 0; k < fast.w / 2; ++k) {
      ASSERT_EQ(fast.cb[r * (fast.w / 2) + k], VideoRangeChroma(src[a * rowBytes + 4 * k] + src[b * rowBytes + 4 * k]));
      ASSERT_EQ(fast.cr[r * (fast.w / 2) + k],
                VideoRangeChroma(src[a * rowBytes + 4 * k + 2] + src[b * rowBytes + 4 * k + 2]));
    }
  }
}

// Bands of rows on helper threads give the picture one thread makes.
TEST_P(ConversionSizeTest, HelperThreadsGiveTheSamePicture) {
  auto [width, height] = GetParam();
  const std::size_t rowBytes = ((width + 1) / 2 + 1) * 4;
  std::vector<UInt8> src = RandomPicture(height, rowBytes, static_cast<unsigned>(width + height * 7));
  Planes alone(width, height);
  Convert2vuyToI420(src.data(), rowBytes, width, height, alone.Image());
  for (int helpers : {1, 2, 3}) {
    ConversionCrew crew(helpers);
    for (int repeat = 0; repeat < 2; ++repeat) {
      Planes shared(width, height);
      crew.Convert(src.data(), rowBytes, width, height, shared.Image());
      ASSERT_EQ(shared.y, alone.y) << helpers;
      ASSERT_EQ(shared.cb, alone.cb) << helpers;
      ASSERT_EQ(shared.cr, alone.cr) << helpers;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConversionSizeTest,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 2}, std::pair{3, 5}, std::pair{15, 3},
                                           std::pair{16, 2}, std::pair{17, 4}, std::pair{31, 7}, std::pair{32, 6},
                                           std::pair{33, 9}, std::pair{64, 64}, std::pair{97, 63}));

}  // namespace
}  // namespace quorvel::codec
