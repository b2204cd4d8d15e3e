// 4:2:2 full range to 4:2:0 video range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ChromaConversion.h"
#include "ChromaLevel.h"
#include "ConversionCrew.h"

namespace quorvel::codec {
namespace {

// Nearest integer of an exact rational n / d (d > 0), ties away from zero.
int RoundRational(long n, long d) {
  return static_cast<int>(n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d)));
}

// The frame conversion's luma of grey v: its three terms, each truncated.
unsigned GreyLevel(int v) {
  return static_cast<unsigned>(static_cast<int>(0.299 * v) + static_cast<int>(0.587 * v) + static_cast<int>(0.114 * v));
}

TEST(RangeMappingTest, LumaGivesEachGreyItsOwnVideoLevel) {
  std::vector<std::vector<int>> greys(256);
  for (int v = 0; v < 256; ++v) greys[GreyLevel(v)].push_back(v);
  int exact = 0;
  for (unsigned y = 0; y < 256; ++y) {
    if (y > 0) {
      EXPECT_GE(VideoRangeLuma(y), VideoRangeLuma(y - 1)) << y;
    }
    const std::vector<int>& g = greys[y];
    if (g.empty()) {
      // 16 + (y + 3/2) * 219 / 255 = 16 + (2y + 3) * 219 / 510: the truncation's mean loss back.
      EXPECT_EQ(VideoRangeLuma(y), RoundRational(16 * 510 + (2 * static_cast<long>(y) + 3) * 219, 510)) << y;
      continue;
    }
    long sum = 0;
    for (int v : g) sum += v;
    const long n = static_cast<long>(g.size());
    EXPECT_EQ(VideoRangeLuma(y), RoundRational(16 * 255 * n + sum * 219, 255 * n)) << y;
    if (n == 1 && VideoRangeLuma(y) == RoundRational(16 * 255 + g[0] * 219, 255)) ++exact;
  }
  EXPECT_EQ(exact, std::count_if(greys.begin(), greys.end(), [](const std::vector<int>& g) { return g.size() == 1; }));
  EXPECT_EQ(VideoRangeLuma(0), 16);                // black
  EXPECT_EQ(VideoRangeLuma(GreyLevel(244)), 226);  // the light grey of many a window, as 16 + 244 * 219 / 255
  EXPECT_EQ(VideoRangeLuma(254), 235);             // white, as the frame conversion writes it
}

TEST(RangeMappingTest, AveragedChromaIsTheNearestVideoRangeValue) {
  for (unsigned sum = 0; sum <= 510; ++sum) {
    // 128 + (sum / 2 - 128.5) * 224 / 255 = 128 + (sum - 257) * 112 / 255, at least 16.
    int exact = std::max(16, 128 + RoundRational((static_cast<long>(sum) - 257) * 112, 255));
    // 255 is odd, so (sum - 257) * 112 / 255 is never an exact half: one rounding, no ties.
    EXPECT_EQ(VideoRangeChroma(sum), exact) << sum;
  }
  EXPECT_EQ(VideoRangeChroma(2 * 255), 239);
  EXPECT_EQ(VideoRangeChroma(2 * 1), 16);
  // A grey's chroma is 128 or 129 (each term of the frame conversion truncated by itself):
  // both, and their mean, are neutral.
  EXPECT_EQ(VideoRangeChroma(2 * 128), 128);
  EXPECT_EQ(VideoRangeChroma(128 + 129), 128);
  EXPECT_EQ(VideoRangeChroma(2 * 129), 128);
}

// Destination planes with canaries: each row has kMargin bytes beyond its samples and each
// plane kMargin bytes after its last row, all holding kCanary, which no conversion may touch.
constexpr int kMargin = 40;
constexpr UInt8 kCanary = 0xEE;

struct Planes {
  Planes(int width, int height)
      : w(EvenUp(width)),
        h(EvenUp(height)),
        ys(w + kMargin),
        cs(w / 2 + kMargin),
        y(static_cast<std::size_t>(ys) * h + kMargin, kCanary),
        cb(static_cast<std::size_t>(cs) * (h / 2) + kMargin, kCanary),
        cr(cb.size(), kCanary) {}
  PlanarImage Image() { return {{y.data(), cb.data(), cr.data()}, {ys, cs, cs}}; }
  UInt8 Y(int r, int c) const { return y[static_cast<std::size_t>(r) * ys + c]; }
  UInt8 Cb(int r, int k) const { return cb[static_cast<std::size_t>(r) * cs + k]; }
  UInt8 Cr(int r, int k) const { return cr[static_cast<std::size_t>(r) * cs + k]; }
  // Whether every byte outside the samples still holds the canary.
  bool CanariesIntact() const {
    auto intact = [](const std::vector<UInt8>& plane, int stride, int used, int rows) {
      for (std::size_t i = 0; i < plane.size(); ++i) {
        const bool sample = i < static_cast<std::size_t>(stride) * rows && static_cast<int>(i % stride) < used;
        if (!sample && plane[i] != kCanary) return false;
      }
      return true;
    };
    return intact(y, ys, w, h) && intact(cb, cs, w / 2, h / 2) && intact(cr, cs, w / 2, h / 2);
  }
  int w, h, ys, cs;
  std::vector<UInt8> y, cb, cr;
};

std::vector<UInt8> RandomPicture(int height, std::size_t rowBytes, unsigned seed) {
  std::vector<UInt8> src(rowBytes * height);
  std::mt19937 random(seed);
  for (UInt8& b : src) b = static_cast<UInt8>(random());
  return src;
}

class ConversionSizeTest : public ::testing::TestWithParam<std::pair<int, int>> {};

// Every level the processor has (forced one after the other) gives exactly the portable
// results, tails and padding included, and writes nothing beyond the samples.
TEST_P(ConversionSizeTest, EveryLevelMatchesThePortableCode) {
  auto [width, height] = GetParam();
  const std::size_t rowBytes = ((width + 1) / 2 + 1) * 4 + 8;
  std::vector<UInt8> src = RandomPicture(height, rowBytes, static_cast<unsigned>(width * 131 + height));
  // The ends of the ranges in every vector step of the first two rows: zeros (the chroma
  // mapping's floor) and 255s.
  for (std::size_t i = 0; i < std::min<std::size_t>(rowBytes, 4 * 40); ++i) {
    src[i] = (i / 4) % 3 == 0 ? 0 : ((i / 4) % 3 == 1 ? 255 : src[i]);
    if (height > 1) src[rowBytes + i] = src[i];
  }
  Planes portable(width, height);
  Convert2vuyToI420Portable(src.data(), rowBytes, width, height, portable.Image());
  ASSERT_TRUE(portable.CanariesIntact());

  // Every sample written as the definition says, the padding repeating the last column and row.
  for (int r = 0; r < portable.h; ++r) {
    const int sr = std::min(r, height - 1);
    for (int c = 0; c < portable.w; ++c) {
      const int sc = std::min(c, width - 1);
      const UInt8* pair = &src[sr * rowBytes + (sc / 2) * 4];
      ASSERT_EQ(portable.Y(r, c), VideoRangeLuma(pair[1 + 2 * (sc & 1)])) << r << "," << c;
    }
  }
  for (int r = 0; r < portable.h / 2; ++r) {
    const int a = 2 * r;
    const int b = std::min(2 * r + 1, height - 1);  // an odd last row pairs with itself
    for (int k = 0; k < portable.w / 2; ++k) {
      ASSERT_EQ(portable.Cb(r, k), VideoRangeChroma(src[a * rowBytes + 4 * k] + src[b * rowBytes + 4 * k]));
      ASSERT_EQ(portable.Cr(r, k), VideoRangeChroma(src[a * rowBytes + 4 * k + 2] + src[b * rowBytes + 4 * k + 2]));
    }
  }

  const ChromaLevel best = SupportedChromaLevel();
  for (int level = 0; level <= static_cast<int>(best); ++level) {
    ASSERT_EQ(SetChromaLevel(static_cast<ChromaLevel>(level)), static_cast<ChromaLevel>(level));
    SCOPED_TRACE(ChromaLevelName(GetChromaLevel()));
    Planes fast(width, height);
    Convert2vuyToI420(src.data(), rowBytes, width, height, fast.Image());
    EXPECT_EQ(fast.y, portable.y);
    EXPECT_EQ(fast.cb, portable.cb);
    EXPECT_EQ(fast.cr, portable.cr);
    EXPECT_TRUE(fast.CanariesIntact());
  }
  SetChromaLevel(best);
}

TEST(ChromaLevelTest, ForcedLevelsStayWithinWhatTheProcessorHas) {
  const ChromaLevel best = SupportedChromaLevel();
  EXPECT_EQ(GetChromaLevel(), best);
  EXPECT_EQ(SetChromaLevel(ChromaLevel::Portable), ChromaLevel::Portable);
  EXPECT_EQ(SetChromaLevel(ChromaLevel::Avx2), best);  // never above what it has
  EXPECT_STREQ(ChromaLevelName(ChromaLevel::Sse2), "sse2");
#if defined(__x86_64__) && !defined(QUORVEL_REFERENCE_ONLY_BUILD)
  // Every x86-64 processor has SSE2: that path can be forced on any of them.
  EXPECT_GE(best, ChromaLevel::Sse2);
  EXPECT_EQ(SetChromaLevel(ChromaLevel::Sse2), ChromaLevel::Sse2);
#endif
  SetChromaLevel(best);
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
      ASSERT_TRUE(shared.CanariesIntact()) << helpers;
      ASSERT_EQ(shared.cb, alone.cb) << helpers;
      ASSERT_EQ(shared.cr, alone.cr) << helpers;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConversionSizeTest,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 2}, std::pair{3, 5}, std::pair{15, 3},
                                           std::pair{16, 2}, std::pair{17, 4}, std::pair{31, 7}, std::pair{32, 6},
                                           std::pair{33, 9}, std::pair{64, 64}, std::pair{97, 63}, std::pair{1001, 3}));

}  // namespace
}  // namespace quorvel::codec
