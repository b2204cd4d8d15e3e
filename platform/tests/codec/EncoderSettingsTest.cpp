// How options become x264 settings: the quality scale and the buffer for hard limits.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "EncoderSettings.h"

namespace quorvel::codec {
namespace {

// H.264's highest level: 139264 macroblocks a frame, 1055 across either side; x264's 16384
// pixels a side. Sizes near INT_MAX are refused, not overflowed.
TEST(FrameSizeTest, WithinTheHighestLevel) {
  struct Case {
    int width;
    int height;
    bool fits;
  };
  constexpr int kMax = std::numeric_limits<int>::max();
  const Case cases[] = {
      {1, 1, true},
      {16384, 2176, true},
      {2176, 16384, true},
      {8192, 4352, true},
      {16383, 2175, true},
      {16384, 2177, false},
      {2177, 16384, false},
      {8192, 4353, false},
      {16385, 16, false},
      {16, 16385, false},
      {16384, 16384, false},
      {kMax, 64, false},
      {64, kMax, false},
      {kMax, kMax, false},
      {0, 64, false},
      {64, -1, false},
      {std::numeric_limits<int>::min(), 64, false},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameSizeFits(c.width, c.height), c.fits) << c.width << "x" << c.height;
}

// One and a half threads a processor, at most 12; 2 processors get 3.
TEST(FrameThreadsTest, ScaleWithProcessorsUpToTwelve) {
  struct Case {
    int width, height, cores, threads;
  };
  const Case cases[] = {{1280, 720, 1, 1},    {1280, 720, 2, 3},    {1920, 1080, 8, 12},  {1280, 720, 15, 12},
                        {1920, 1080, 15, 12}, {3840, 2160, 15, 12}, {3840, 2160, 64, 12}, {640, 360, 4, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(FrameThreadsFor(c.width, c.height, c.cores), c.threads) << c.width << "x" << c.height << " " << c.cores;
  }
  EXPECT_GE(UsableCores(), 1);
  EXPECT_EQ(PlanFor(OptionValues{}, 1920, 1080, 1000).threads, FrameThreadsFor(1920, 1080, UsableCores()));
}

TEST(RateFactorTest, NamedQualitiesAndStrictlyDecreasing) {
  EXPECT_FLOAT_EQ(RateFactorForQuality(codecMinQuality), 40);
  EXPECT_FLOAT_EQ(RateFactorForQuality(codecLowQuality), 29);
  EXPECT_FLOAT_EQ(RateFactorForQuality(codecNormalQuality), 23);  // x264's own default
  EXPECT_FLOAT_EQ(RateFactorForQuality(codecHighQuality), 18);
  EXPECT_FLOAT_EQ(RateFactorForQuality(codecMaxQuality), 12);
  for (CodecQ q = 1; q <= codecMaxQuality; ++q) {
    ASSERT_LT(RateFactorForQuality(q), RateFactorForQuality(q - 1)) << q;
  }
}

// The buffer bounds any window of T seconds by B + R*T: that must fit every limit.
TEST(BufferForLimitsTest, EveryWindowFitsEveryLimit) {
  const std::vector<std::vector<ICMDataRateLimit>> cases = {
      {{100000, 1.0f}},
      {{512000, 1.0f}},
      {{307200, 1.0f}, {512000, 1.0f}},
      {{30000, 0.5f}, {90000, 2.0f}},
      {{90000, 2.0f}, {30000, 0.5f}},
      {{2000000000, 10.0f}},
  };
  for (const auto& limits : cases) {
    BufferSettings b = BufferForLimits(limits.data(), static_cast<int>(limits.size()));
    ASSERT_GT(b.maxRateKbit, 0);
    ASSERT_GT(b.bufferKbit, 0);
    double tightest = 0;
    double rateShare = 0;
    for (const ICMDataRateLimit& l : limits) {
      double bytes = (b.bufferKbit + b.maxRateKbit * static_cast<double>(l.dataDuration)) * 1000 / 8;
      EXPECT_LE(bytes, l.dataSize) << l.dataSize << " per " << l.dataDuration;
      tightest = std::max(tightest, bytes / l.dataSize);
      rateShare = std::max(rateShare, b.maxRateKbit * static_cast<double>(l.dataDuration) * 1000 / 8 / l.dataSize);
    }
    // The binding limit is used, not wasted, and most of it goes to the rate, not the buffer.
    EXPECT_GE(tightest, 0.9);
    EXPECT_GE(rateShare, 0.8);
  }
}

TEST(BufferForLimitsTest, UnusableLimitsAreIgnored) {
  const ICMDataRateLimit none[] = {{0, 1.0f}, {-5, 1.0f}, {1000, 0.0f}, {1000, -1.0f}};
  BufferSettings b = BufferForLimits(none, 4);
  EXPECT_EQ(b.maxRateKbit, 0);
  EXPECT_EQ(b.bufferKbit, 0);
  const ICMDataRateLimit mixed[] = {{0, 1.0f}, {64000, 1.0f}};
  EXPECT_GT(BufferForLimits(mixed, 2).maxRateKbit, 0);
}

TEST(PlanTest, OptionsChooseTheStructureOfTheStream) {
  struct Case {
    bool temporal;
    bool reordering;
    SInt32 keyInterval;
    int expectedKeyInterval;
    bool expectedBFrames;
  };
  const Case cases[] = {
      {true, true, 0, 0, true},   {true, false, 0, 0, false}, {false, true, 0, 1, false},
      {true, true, 60, 60, true}, {true, true, 1, 1, false},  {true, true, -3, 0, true},
  };
  for (const Case& c : cases) {
    OptionValues o;
    o.allowTemporalCompression = c.temporal;
    o.allowFrameReordering = c.reordering;
    o.maxKeyFrameInterval = c.keyInterval;
    EncoderPlan plan = PlanFor(o, 101, 75, 1000);
    EXPECT_EQ(plan.width, 102);
    EXPECT_EQ(plan.height, 76);
    EXPECT_EQ(plan.keyIntervalMax, c.expectedKeyInterval);
    EXPECT_EQ(plan.allowBFrames, c.expectedBFrames);
  }
}

TEST(PlanTest, RateControlFollowsTheDataRateOptions) {
  OptionValues o;
  o.averageDataRate = 819200;  // 800 KB/s
  EXPECT_EQ(PlanFor(o, 64, 64, 1000).averageKbit, 6554);

  o.limits[0] = {100000, 1.0f};  // caps the average
  o.limitCount = 1;
  EncoderPlan capped = PlanFor(o, 64, 64, 1000);
  EXPECT_EQ(capped.averageKbit, capped.buffer.maxRateKbit);

  OptionValues lossless;
  lossless.quality = codecLosslessQuality;
  EXPECT_TRUE(PlanFor(lossless, 64, 64, 1000).lossless);
  lossless.limits[0] = {100000, 1.0f};  // no rate control in lossless coding: best lossy instead
  lossless.limitCount = 1;
  EXPECT_FALSE(PlanFor(lossless, 64, 64, 1000).lossless);
}

TEST(PlanTest, ExpectedFrameRateBecomesTheRateHint) {
  struct Case {
    Fixed rate;
    uint32_t num;
    uint32_t den;
  };
  const Case cases[] = {
      {0, 30, 1}, {60 << 16, 60, 1}, {static_cast<Fixed>(29.97 * 65536), 30000, 1001}, {25 << 16 | 0x8000, 51, 2}};
  for (const Case& c : cases) {
    OptionValues o;
    o.expectedFrameRate = c.rate;
    EncoderPlan plan = PlanFor(o, 64, 64, 1000);
    EXPECT_EQ(plan.fpsNum, c.num) << c.rate;
    EXPECT_EQ(plan.fpsDen, c.den) << c.rate;
  }
}

// Every kind of run the session opens is one x264 accepts.
TEST(ConfigureEncoderTest, X264OpensEveryKindOfRun) {
  OptionValues o;
  o.allowTemporalCompression = o.allowFrameReordering = true;
  for (CodecQ q : {codecMinQuality, codecNormalQuality, codecLosslessQuality}) {
    o.quality = q;
    EncoderPlan plan = PlanFor(o, 33, 17, 1000);
    plan.threads = 1;
    for (bool fast : {false, true}) {
      RunSettings run;
      run.fastFirstPass = fast;
      x264_param_t param;
      ASSERT_TRUE(ConfigureEncoder(plan, run, &param));
      EXPECT_EQ(param.b_annexb, 0);
      EXPECT_EQ(param.b_repeat_headers, 0);
      EXPECT_EQ(param.b_vfr_input, 1);
      EXPECT_EQ(param.i_timebase_den, 1000u);
      x264_t* encoder = x264_encoder_open(&param);
      ASSERT_NE(encoder, nullptr) << q;
      x264_encoder_close(encoder);
    }
  }
}

// The stream of `frames` moving pictures of width x height, as a session would encode it
// with one thread.
std::vector<std::uint8_t> EncodeMovingPictures(int width, int height, int frames) {
  OptionValues o;
  o.allowTemporalCompression = o.allowFrameReordering = true;
  EncoderPlan plan = PlanFor(o, width, height, 1000);
  plan.threads = 1;
  x264_param_t param;
  if (!ConfigureEncoder(plan, RunSettings{}, &param)) return {};
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) return {};
  x264_picture_t picture;
  x264_picture_alloc(&picture, X264_CSP_I420, width, height);
  std::vector<std::uint8_t> stream;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  for (int f = 0; f <= frames; ++f) {
    x264_picture_t* in = nullptr;
    if (f < frames) {
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width : width / 2;
        const int h = p == 0 ? height : height / 2;
        for (int r = 0; r < h; ++r) {
          for (int c = 0; c < w; ++c) {
            picture.img.plane[p][r * picture.img.i_stride[p] + c] =
                static_cast<std::uint8_t>(((c + 3 * f) ^ (r + f)) * (p + 1) + (c * r) % 7);
          }
        }
      }
      picture.i_pts = f * 17;
      in = &picture;
    }
    do {
      const int size = x264_encoder_encode(encoder, &nals, &count, in, &out);
      if (size > 0) stream.insert(stream.end(), nals[0].p_payload, nals[0].p_payload + size);
    } while (in == nullptr && x264_encoder_delayed_frames(encoder) > 0);
  }
  x264_picture_clean(&picture);
  x264_encoder_close(encoder);
  return stream;
}

// The same pictures give the same stream whatever the heap held before (glibc fills every
// allocation with the perturbation byte). x264's AVX-512 kernels fail this at 656 pixels
// across, which the session encodes without them; at 640 they keep them.
TEST(ConfigureEncoderTest, TheStreamDependsOnThePicturesAlone) {
  EXPECT_TRUE(HeapIndependentAvx512(1920));
  EXPECT_TRUE(HeapIndependentAvx512(3840));
  EXPECT_TRUE(HeapIndependentAvx512(1280));
  EXPECT_FALSE(HeapIndependentAvx512(1366));
  EXPECT_FALSE(HeapIndependentAvx512(656));
  for (int width : {640, 656}) {
    std::vector<std::vector<std::uint8_t>> streams;
    for (int fill : {0x55, 0xAA, 0x00}) {
      mallopt(M_PERTURB, fill);
      streams.push_back(EncodeMovingPictures(width, 64, 8));
    }
    ASSERT_FALSE(streams[0].empty()) << width;
    EXPECT_EQ(streams[0], streams[1]) << width;
    EXPECT_EQ(streams[0], streams[2]) << width;
  }
}

}  // namespace
}  // namespace quorvel::codec
