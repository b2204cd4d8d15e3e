// Compression sessions end to end: frames recorded through a session, decoded with
// libavcodec, compared with what was submitted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <ostream>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "ChromaConversion.h"
#include "SessionHarness.h"
#include "platform/BigEndian.h"

namespace quorvel::test {
namespace {

// Sample framing: 4-byte lengths that cover the sample exactly, and no parameter sets.
void ExpectLengthPrefixed(const Sample& s) {
  std::size_t at = 0;
  while (at + 4 <= s.data.size()) {
    std::size_t n = core::LoadU32(&s.data[at]);
    ASSERT_GT(n, 0u);
    ASSERT_LE(at + 4 + n, s.data.size());
    int type = s.data[at + 4] & 0x1F;
    EXPECT_NE(type, 7);
    EXPECT_NE(type, 8);
    at += 4 + n;
  }
  EXPECT_EQ(at, s.data.size());
}

struct StreamCase {
  const char* name;
  bool reordering;
  bool variable;
  int width;
  int height;
  CodecQ quality;
  bool temporal;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class SessionStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SessionStreamTest, EveryFrameDecodesInDisplayOrderWithItsTimeAndColours) {
  const StreamCase& c = GetParam();
  SessionSetup setup;
  setup.width = c.width;
  setup.height = c.height;
  setup.reordering = c.reordering;
  setup.quality = c.quality;
  setup.temporal = c.temporal;
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  std::vector<TimeValue64> times = Times(240, c.variable);
  ASSERT_EQ(EncodeAll(rec, times), noErr);
  ASSERT_EQ(rec.Complete(), noErr);
  ASSERT_EQ(rec.samples.size(), times.size());
  EXPECT_EQ(rec.stray(), 0);

  // The movie's timeline reproduces the display times exactly.
  std::vector<TimeValue64> sorted = ShownTimes(rec.samples);
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < times.size(); ++i) ASSERT_EQ(sorted[i], times[i] - times[0]) << i;
  // Samples lie end to end, and the last decoded frame lasts its own display duration (the
  // movie extends it to the display end).
  TimeValue64 total = 0;
  for (const Sample& s : rec.samples) {
    EXPECT_EQ(s.decodeTime - rec.samples.front().decodeTime, total);
    total += s.decodeDuration;
  }
  EXPECT_EQ(rec.samples.back().decodeDuration, rec.samples.back().displayDuration);

  bool anyOffset = false;
  bool anyB = false;
  for (const Sample& s : rec.samples) {
    ASSERT_GT(s.decodeDuration, 0);
    ASSERT_GE(s.displayOffset, 0);
    EXPECT_EQ(s.decodeTime + s.displayOffset, s.displayTime);
    anyOffset |= s.displayOffset > 0;
    anyB |= s.type == kICMFrameType_B;
    const bool sync = (s.flags & mediaSampleNotSync) == 0;
    EXPECT_EQ(sync, (s.flags & mediaSampleDoesNotDependOnOthers) != 0 && (s.flags & mediaSamplePartialSync) == 0);
    if (s.flags & mediaSampleDroppable) {
      EXPECT_EQ(s.type, kICMFrameType_B);
    }
    EXPECT_EQ((s.flags & mediaSampleEarlierDisplayTimesAllowed) != 0,
              c.reordering && c.temporal && c.quality < codecLosslessQuality);
    if (!c.temporal) {
      EXPECT_TRUE(sync);
    }
    ExpectLengthPrefixed(s);
  }
  EXPECT_EQ(rec.samples.front().flags & mediaSampleNotSync, 0u);
  // x264 codes lossless streams without B frames.
  const bool reorders = c.reordering && c.temporal && c.quality < codecLosslessQuality;
  EXPECT_EQ(anyOffset, reorders);
  EXPECT_EQ(anyB, reorders);

  std::string error;
  std::vector<DecodedFrame> decoded = Decode(rec.samples, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(decoded.empty());
  // Decoded at the even size; the description's clean aperture gives the host's size.
  EXPECT_EQ(decoded[0].width, c.width + (c.width & 1));
  EXPECT_EQ(decoded[0].height, c.height + (c.height & 1));
  ExpectFramesMatch(decoded, times, c.width);
  if (c.width & 1) {
    // The padding column repeats the last one.
    for (int y = kCell; y < decoded[0].height; y += 7) {
      EXPECT_LE(MaxChannelError(decoded[0].At(c.width, y), decoded[0].At(c.width - 1, y)), 24) << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SessionStreamTest,
    ::testing::Values(StreamCase{"BFramesRegular", true, false, 128, 64, codecNormalQuality, true},
                      StreamCase{"BFramesVariable", true, true, 128, 64, codecNormalQuality, true},
                      StreamCase{"NoBFramesRegular", false, false, 128, 64, codecNormalQuality, true},
                      StreamCase{"NoBFramesVariable", false, true, 128, 64, codecNormalQuality, true},
                      StreamCase{"OddSize", true, true, 97, 63, codecNormalQuality, true},
                      StreamCase{"IntraOnly", true, false, 96, 48, codecNormalQuality, false},
                      StreamCase{"LowQuality", true, true, 96, 48, codecLowQuality, true},
                      StreamCase{"Lossless", true, false, 96, 48, codecLosslessQuality, true}),
    [](const auto& p) { return std::string(p.param.name); });

UInt32 U32(const std::vector<UInt8>& b, std::size_t at) { return core::LoadU32(b.data() + at); }
UInt16 U16(const std::vector<UInt8>& b, std::size_t at) { return core::LoadU16(b.data() + at); }

struct DescriptionCase {
  int width;
  int height;
};
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class DescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionTest, SaysWhatTheStreamHolds) {
  SessionSetup setup;
  setup.width = GetParam().width;
  setup.height = GetParam().height;
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  ASSERT_EQ(EncodeAll(rec, Times(10, false)), noErr);
  ASSERT_EQ(rec.Complete(), noErr);
  ASSERT_EQ(rec.samples.size(), 10u);
  const std::vector<UInt8>& d = rec.samples[0].description;
  ASSERT_GE(d.size(), sizeof(ImageDescription));
  ImageDescription fixed;
  std::memcpy(&fixed, d.data(), sizeof fixed);
  EXPECT_EQ(static_cast<std::size_t>(fixed.idSize), d.size());
  EXPECT_EQ(fixed.cType, kH264CodecType);
  const int codedWidth = setup.width + (setup.width & 1);
  const int codedHeight = setup.height + (setup.height & 1);
  EXPECT_EQ(fixed.width, codedWidth);
  EXPECT_EQ(fixed.height, codedHeight);
  EXPECT_EQ(fixed.depth, 24);
  EXPECT_EQ(fixed.clutID, -1);
  EXPECT_EQ(fixed.frameCount, 1);
  EXPECT_EQ(fixed.hRes, 72 << 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fixed.name + 1), fixed.name[0]), "H.264");

  std::vector<UInt8> avcC = Extension(d, "avcC");
  ASSERT_GE(avcC.size(), 11u);
  EXPECT_EQ(avcC[0], 1);
  EXPECT_EQ(avcC[4], 0xFF);  // 4-byte lengths
  EXPECT_EQ(avcC[5], 0xE1);  // one SPS
  const std::size_t spsLength = U16(avcC, 6);
  EXPECT_EQ(avcC[8] & 0x1F, 7);
  EXPECT_EQ(avcC[1], avcC[9]);        // profile as in the SPS
  EXPECT_EQ(avcC[8 + spsLength], 1);  // one PPS
  EXPECT_EQ(avcC[8 + spsLength + 3] & 0x1F, 8);

  std::vector<UInt8> colr = Extension(d, "colr");
  ASSERT_EQ(colr.size(), 10u);
  EXPECT_EQ(U32(colr, 0), FOUR_CHAR_CODE("nclc"));
  EXPECT_EQ(U16(colr, 4), 1);  // BT.709 primaries
  EXPECT_EQ(U16(colr, 6), 1);  // BT.709 transfer
  EXPECT_EQ(U16(colr, 8), 6);  // BT.601 matrix

  std::vector<UInt8> pasp = Extension(d, "pasp");
  ASSERT_EQ(pasp.size(), 8u);
  EXPECT_EQ(U32(pasp, 0), U32(pasp, 4));

  std::vector<UInt8> clap = Extension(d, "clap");
  if (codedWidth == setup.width && codedHeight == setup.height) {
    EXPECT_TRUE(clap.empty());
  } else {
    ASSERT_EQ(clap.size(), 32u);
    EXPECT_EQ(U32(clap, 0), static_cast<UInt32>(setup.width));
    EXPECT_EQ(U32(clap, 4), 1u);
    EXPECT_EQ(U32(clap, 8), static_cast<UInt32>(setup.height));
    // Centre offsets: -1/2 for a padded direction, 0 otherwise.
    EXPECT_EQ(static_cast<SInt32>(U32(clap, 16)) * 2 / static_cast<SInt32>(U32(clap, 20)), setup.width - codedWidth);
    EXPECT_EQ(static_cast<SInt32>(U32(clap, 24)) * 2 / static_cast<SInt32>(U32(clap, 28)), setup.height - codedHeight);
  }

  // The stream's VUI says the same as 'colr', with video range.
  std::string error;
  std::vector<DecodedFrame> decoded = Decode(rec.samples, &error);
  ASSERT_FALSE(decoded.empty()) << error;
  EXPECT_EQ(decoded[0].matrix, AVCOL_SPC_SMPTE170M);
  EXPECT_EQ(decoded[0].range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(decoded[0].primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(decoded[0].transfer, AVCOL_TRC_BT709);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DescriptionTest,
                         ::testing::Values(DescriptionCase{64, 48}, DescriptionCase{65, 48}, DescriptionCase{64, 47},
                                           DescriptionCase{3, 3}));

struct RateCase {
  const char* name;
  Fixed expected;  // SetCodecParams' frame rate
  int num;         // what the stream's timing says
  int den;
};

// x264 codes with the millisecond clock as its time base; the stream's timing says the
// expected rate instead (none when it is unknown), and the frames still decode.
TEST(SessionTest, StreamTimingSaysTheExpectedRate) {
  const RateCase cases[] = {
      {"60", 60 << 16, 60, 1},
      {"29.97", static_cast<Fixed>(29.97 * 65536 + 0.5), 30000, 1001},
      {"12.5", 25 << 15, 25, 2},
      {"unknown", 0, 0, 1},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool variable : {false, true}) {
      SessionSetup setup;
      setup.frameRate = c.expected;
      Recording rec(setup);
      ASSERT_EQ(rec.status(), noErr);
      ASSERT_EQ(EncodeAll(rec, Times(6, variable)), noErr);
      ASSERT_EQ(rec.Complete(), noErr);
      std::string error;
      std::vector<DecodedFrame> decoded = Decode(rec.samples, &error);
      ASSERT_EQ(decoded.size(), 6u) << error;
      EXPECT_EQ(decoded[0].rateNum, c.num);
      EXPECT_EQ(decoded[0].rateDen, c.den);
    }
  }
}

// Every grey level 0-255, one 16 x 16 cell each, decodes neutral (Cb = Cr = 128 in every
// sample) with black at 16 and white at 235, at the default quality and losslessly; the
// lossless stream holds each level's luma as the range mapping gives it.
TEST(SessionColourTest, EveryGreyDecodesNeutral) {
  auto grey = [](int, int x, int y) { return (y / 16) * 16 + x / 16; };
  for (CodecQ quality : {codecNormalQuality, codecLosslessQuality}) {
    SCOPED_TRACE(quality);
    SessionSetup setup;
    setup.width = setup.height = 256;
    setup.quality = quality;
    Recording rec(setup);
    ASSERT_EQ(rec.status(), noErr);
    const Picture picture = [&](int f, int x, int y) {
      const int g = grey(f, x, y);
      return Rgb{g, g, g};
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rec.Encode(picture, i, i * 33, 33), noErr);
    ASSERT_EQ(rec.Complete(), noErr);
    std::string error;
    std::vector<DecodedFrame> decoded = Decode(rec.samples, &error);
    ASSERT_EQ(decoded.size(), 3u) << error;
    for (const DecodedFrame& f : decoded) {
      ASSERT_EQ(f.cbPlane.size(), 128u * 128u);
      EXPECT_EQ(std::count(f.cbPlane.begin(), f.cbPlane.end(), 128), 128 * 128);
      EXPECT_EQ(std::count(f.crPlane.begin(), f.crPlane.end(), 128), 128 * 128);
      EXPECT_EQ(f.lumaPlane[8 * 256 + 8], 16);                 // black
      EXPECT_EQ(f.lumaPlane[(256 - 8) * 256 + 256 - 8], 235);  // white
      if (quality != codecLosslessQuality) continue;
      for (int g = 0; g < 256; ++g) {
        const int x = (g % 16) * 16 + 8;
        const int y = (g / 16) * 16 + 8;
        const unsigned full = FullRangeYcc({g, g, g}).y;
        // The level table's: a grey whose level no other grey shares comes out at
        // 16 + g * 219 / 255, rounded.
        EXPECT_EQ(f.lumaPlane[y * 256 + x], quorvel::codec::VideoRangeLuma(full)) << g;
        const bool shared = (g > 0 && FullRangeYcc({g - 1, g - 1, g - 1}).y == full) ||
                            (g < 255 && FullRangeYcc({g + 1, g + 1, g + 1}).y == full);
        if (!shared) {
          EXPECT_EQ(f.lumaPlane[y * 256 + x], (16 * 255 + g * 219 + 127) / 255) << g;
        }
      }
    }
  }
}

// A frame the client cannot take (its sink fails, say for a full disk) makes the call
// that emitted it fail with the sink's status: the loss is never reported as success.
TEST(SessionTest, ReportsFramesTheSinkCouldNotTake) {
  Recording rec(SessionSetup{});
  ASSERT_EQ(rec.status(), noErr);
  rec.sinkResult = dskFulErr;
  int refused = 0;
  // Enough frames to get past the encoder's delay (its lookahead and frame threads) and the
  // timeline's hold (up to a B pyramid's group).
  for (int i = 0; i < 100; ++i) {
    OSStatus err = rec.Encode(PatchPicture, i, i * 33, 33);
    if (err != noErr) {
      EXPECT_EQ(err, dskFulErr);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(rec.Complete(), dskFulErr);
}

TEST(SessionTest, RefusesWhatItCannotEncode) {
  struct Case {
    CodecType codec;
    int width;
    int height;
    TimeScale scale;
  };
  const Case cases[] = {
      {FOUR_CHAR_CODE("jpeg"), 64, 64, 1000}, {kH264CodecType, 0, 64, 1000},     {kH264CodecType, 64, -2, 1000},
      {kH264CodecType, 16385, 16, 1000},      {kH264CodecType, 16, 20000, 1000}, {kH264CodecType, 64, 64, 0},
  };
  for (const Case& c : cases) {
    ICMCompressionSessionRef session = reinterpret_cast<ICMCompressionSessionRef>(1);
    OSStatus err =
        ICMCompressionSessionCreate(nullptr, c.width, c.height, c.codec, c.scale, nullptr, nullptr, nullptr, &session);
    EXPECT_NE(err, noErr) << c.width << "x" << c.height;
    EXPECT_EQ(session, nullptr);
  }
  ICMCompressionSessionRef session = nullptr;
  EXPECT_EQ(
      ICMCompressionSessionCreate(nullptr, 64, 64, FOUR_CHAR_CODE("mp4v"), 1000, nullptr, nullptr, nullptr, &session),
      noCodecErr);
}

TEST(SessionTest, RefusesPixelBuffersOfAnotherSize) {
  Recording rec(SessionSetup{});
  ASSERT_EQ(rec.status(), noErr);
  CVPixelBufferPoolRef pool = nullptr;
  CFMutableDictionaryRef attributes =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  auto set = [attributes](const char* key, SInt32 value) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingASCII);
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    CFDictionarySetValue(attributes, k, n);
    CFRelease(n);
    CFRelease(k);
  };
  set("Width", 32);
  set("Height", 32);
  set("PixelFormatType", static_cast<SInt32>(k2vuyPixelFormat));
  ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attributes, &pool), kCVReturnSuccess);
  CVPixelBufferRef small = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &small), kCVReturnSuccess);
  EXPECT_NE(ICMCompressionSessionEncodeFrame(rec.session(), small, 0, 33, 3, nullptr, nullptr, nullptr), noErr);
  EXPECT_NE(ICMCompressionSessionEncodeFrame(rec.session(), nullptr, 0, 33, 3, nullptr, nullptr, nullptr), noErr);
  CVPixelBufferRelease(small);
  CVPixelBufferPoolRelease(pool);
  CFRelease(attributes);
  EXPECT_TRUE(rec.samples.empty());
}

}  // namespace
}  // namespace quorvel::test
