// The two conversion passes on small frames with known results: sample values, pair and
// row order, cropping and centring, odd widths, row starts and row padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ConversionTestSupport.h"
#include "conversion/FrameConversion.h"

using namespace quorvel;

namespace {

using Bytes = std::vector<uint8_t>;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kYellow{255, 255, 0};

// A source frame from its pixels in memory order (blue, green, red, then `unused`).
Bytes Frame(std::initializer_list<Rgb> pixels, uint8_t unused = 0) {
  Bytes bytes;
  for (const Rgb& p : pixels) bytes.insert(bytes.end(), {p.b, p.g, p.r, unused});
  return bytes;
}

Bytes Slice(const Bytes& bytes, size_t offset, size_t count) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.begin() + static_cast<ptrdiff_t>(offset + count));
}

constexpr uint8_t kCanary = 0xEE;

class FrameConversion : public ::testing::Test {
 protected:
  void SetUp() override { BuildColourTables(); }
};

TEST_F(FrameConversion, TwoByTwoBottomUpFrame) {
  const Bytes source = Frame({kBlue, kWhite, kRed, kGreen});  // bottom row first in memory
  Bytes planar(2 * 2 * 4, kCanary);
  ConvertFrameToPlanar(source.data(), 2, 2, planar.data(), 2, 2, true);
  EXPECT_EQ(Slice(planar, 0, 4), (Bytes{76, 149, 29, 254}));
  EXPECT_EQ(Slice(planar, 4, 2), (Bytes{85, 255}));
  EXPECT_EQ(Slice(planar, 6, 2), (Bytes{255, 108}));
  EXPECT_EQ(Slice(planar, 8, 8), Bytes(8, kCanary)) << "only the first 2 * W * H bytes are planes";

  Bytes pixels(2 * 4, kCanary);
  PackPlanarTo2vuy(planar.data(), 2, 2, pixels.data(), 4);
  EXPECT_EQ(pixels, (Bytes{85, 76, 255, 149, 255, 29, 108, 254}));
}

struct PairCase {
  const char* name;
  Rgb left, right;
  Bytes packed;  // Cb, Y0, Cr, Y1
};

TEST_F(FrameConversion, PairTakesTheChromaOfItsLeftPixel) {
  const PairCase kCases[] = {{"red then green", kRed, kGreen, {85, 76, 255, 149}},
                             {"green then red", kGreen, kRed, {44, 149, 22, 76}}};
  for (const PairCase& c : kCases) {
    const Bytes source = Frame({c.left, c.right});
    Bytes planar(2 * 4, kCanary);
    ConvertFrameToPlanar(source.data(), 2, 1, planar.data(), 0, 0, true);
    Bytes pixels(4, kCanary);
    PackPlanarTo2vuy(planar.data(), 2, 1, pixels.data(), 4);
    EXPECT_EQ(pixels, c.packed) << c.name;
  }
}

TEST_F(FrameConversion, RowOrderFollowsTheSourceOrientation) {
  const Bytes source = Frame({kRed, kRed, kGreen, kGreen, kBlue, kBlue});  // memory rows 0, 1, 2
  struct {
    bool bottomUp;
    Bytes lumaRows;
  } const kCases[] = {{true, {29, 29, 149, 149, 76, 76}}, {false, {76, 76, 149, 149, 29, 29}}};
  for (const auto& c : kCases) {
    Bytes planar(2 * 3 * 4, kCanary);
    ConvertFrameToPlanar(source.data(), 2, 3, planar.data(), 2, 3, c.bottomUp);
    EXPECT_EQ(Slice(planar, 0, 6), c.lumaRows) << "bottomUp " << c.bottomUp;
  }
}

// A larger source is cropped to its middle: 8 x 6 into 4 x 2 takes columns 2 to 5 of the
// middle picture rows 2 and 3, which are memory rows 3 and 2 of a bottom-up frame.
TEST_F(FrameConversion, LargerSourceIsCroppedToItsMiddle) {
  const Bytes source = RandomPixels(8 * 6, 1);
  Bytes middle;
  for (size_t row : {2u, 3u})
    middle.insert(middle.end(), source.begin() + static_cast<ptrdiff_t>((row * 8 + 2) * 4),
                  source.begin() + static_cast<ptrdiff_t>((row * 8 + 6) * 4));
  for (bool bottomUp : {true, false}) {
    Bytes cropped(4 * 2 * 4, kCanary);
    Bytes expected(4 * 2 * 4, kCanary);
    ConvertFrameToPlanar(source.data(), 8, 6, cropped.data(), 4, 2, bottomUp);
    ConvertFrameToPlanar(middle.data(), 4, 2, expected.data(), 4, 2, bottomUp);
    EXPECT_EQ(cropped, expected) << "bottomUp " << bottomUp;
  }
}

// A smaller source is placed in the middle: 4 x 2 into 8 x 6 fills Y rows 2 and 3,
// columns 2 to 5, and chroma columns 1 and 2 of chroma rows 2 and 3; nothing else changes.
TEST_F(FrameConversion, SmallerSourceIsCentred) {
  const Bytes source = RandomPixels(4 * 2, 2);
  Bytes alone(4 * 2 * 4, kCanary);
  ConvertFrameToPlanar(source.data(), 4, 2, alone.data(), 4, 2, true);

  Bytes expected(8 * 6 * 4, kCanary);
  for (size_t i = 0; i < 2; ++i) {
    for (size_t c = 0; c < 4; ++c) expected[(2 + i) * 8 + 2 + c] = alone[i * 4 + c];
    for (size_t k = 0; k < 2; ++k) {
      expected[48 + (2 + i) * 4 + 1 + k] = alone[8 + i * 2 + k];
      expected[48 + 24 + (2 + i) * 4 + 1 + k] = alone[8 + 4 + i * 2 + k];
    }
  }
  Bytes centred(8 * 6 * 4, kCanary);
  ConvertFrameToPlanar(source.data(), 4, 2, centred.data(), 8, 6, true);
  EXPECT_EQ(centred, expected);
}

struct SizeCase {
  const char* name;
  int32_t srcWidth, srcHeight, dstWidth, dstHeight;
  int32_t sameAsWidth, sameAsHeight;  // the explicit destination size it must equal; 0: writes nothing
};

TEST_F(FrameConversion, ZeroAndNegativeSizes) {
  const SizeCase kCases[] = {
      {"0 x 0 is the source size", 6, 4, 0, 0, 6, 4},      {"0 width is the source width", 6, 4, 0, 3, 6, 3},
      {"0 height is the source height", 6, 4, 5, 0, 5, 4}, {"empty source width", 0, 4, 6, 4, 0, 0},
      {"empty source height", 6, 0, 6, 4, 0, 0},           {"negative destination width", 6, 4, -2, 4, 0, 0},
      {"negative destination height", 6, 4, 6, -1, 0, 0},
  };
  const Bytes source = RandomPixels(6 * 4, 3);
  for (const SizeCase& c : kCases) {
    Bytes planar(6 * 4 * 4, kCanary);
    ConvertFrameToPlanar(source.data(), c.srcWidth, c.srcHeight, planar.data(), c.dstWidth, c.dstHeight, true);
    Bytes expected(6 * 4 * 4, kCanary);
    if (c.sameAsWidth != 0) {
      ConvertFrameToPlanar(source.data(), c.srcWidth, c.srcHeight, expected.data(), c.sameAsWidth, c.sameAsHeight,
                           true);
    }
    EXPECT_EQ(planar, expected) << c.name;
  }
}

// An odd width keeps its last column as a pair of its own: chroma rows of (W + 1) / 2
// samples, and the packed last pair repeats the column's Y.
TEST_F(FrameConversion, OddWidthKeepsItsLastColumn) {
  const Bytes source = Frame({kRed, kGreen, kBlue, kWhite, kBlack, kYellow});  // top-down, 3 x 2
  Bytes planar(3 * 2 * 4, kCanary);
  ConvertFrameToPlanar(source.data(), 3, 2, planar.data(), 0, 0, false);
  const Bytes expectedPlanes = {76,  149, 29,  254, 0, 225,  // Y, rows of 3
                                85,  255, 128, 1,            // Cb, rows of 2
                                255, 108, 129, 149};         // Cr, rows of 2
  EXPECT_EQ(Slice(planar, 0, 14), expectedPlanes);
  EXPECT_EQ(Slice(planar, 14, 10), Bytes(10, kCanary));

  Bytes pixels(2 * 12, kCanary);
  PackPlanarTo2vuy(planar.data(), 3, 2, pixels.data(), 12);
  const Bytes expectedPixels = {85,  76,  255, 149, 255, 29,  108, 29,  kCanary, kCanary, kCanary, kCanary,
                                128, 254, 129, 0,   1,   225, 149, 225, kCanary, kCanary, kCanary, kCanary};
  EXPECT_EQ(pixels, expectedPixels);
}

// Row r starts r * pixelRowBytes bytes in, rounded down to a multiple of 4; the bytes
// between one row's pixels and the next row are never written.
TEST_F(FrameConversion, PackedRowsStartRoundedDownAndLeavePaddingAlone) {
  constexpr int32_t kWidth = 4;
  constexpr int32_t kHeight = 3;
  const Bytes planar = RandomPixels(kWidth * kHeight, 4);  // W * H * 4 bytes of any values
  Bytes contiguous(kHeight * 8);
  PackPlanarTo2vuy(planar.data(), kWidth, kHeight, contiguous.data(), 8);

  struct {
    ptrdiff_t rowBytes;
    size_t rowStarts[kHeight];
  } const kCases[] = {{8, {0, 8, 16}}, {12, {0, 12, 24}}, {10, {0, 8, 20}}, {13, {0, 12, 24}}, {64, {0, 64, 128}}};
  for (const auto& c : kCases) {
    Bytes pixels(static_cast<size_t>(c.rowBytes) * kHeight + 8, kCanary);
    PackPlanarTo2vuy(planar.data(), kWidth, kHeight, pixels.data(), c.rowBytes);
    Bytes expected(pixels.size(), kCanary);
    for (size_t r = 0; r < kHeight; ++r) {
      std::copy_n(contiguous.begin() + static_cast<ptrdiff_t>(r * 8), 8,
                  expected.begin() + static_cast<ptrdiff_t>(c.rowStarts[r]));
    }
    EXPECT_EQ(pixels, expected) << "pixelRowBytes " << c.rowBytes;
  }
}

// The same behaviours at every level, on rows wide enough for the vector steps.
class FrameConversionAtLevel : public ::testing::TestWithParam<ConversionLevel> {};

TEST_P(FrameConversionAtLevel, SampleColours) {
  const ScopedConversionLevel level(GetParam());
  struct {
    const char* name;
    Rgb rgb;
    uint8_t y, cb, cr;
  } const kColours[] = {{"black", kBlack, 0, 128, 128},           {"white", kWhite, 254, 128, 129},
                        {"grey", {128, 128, 128}, 127, 129, 129}, {"red", kRed, 76, 85, 255},
                        {"green", kGreen, 149, 44, 22},           {"blue", kBlue, 29, 255, 108},
                        {"yellow", kYellow, 225, 1, 149}};
  constexpr int32_t kWidth = 70;  // vector steps and a tail
  for (const auto& c : kColours) {
    const Bytes row(Frame({c.rgb}, 0x5A));
    Bytes source;
    for (int32_t i = 0; i < kWidth; ++i) source.insert(source.end(), row.begin(), row.end());
    Bytes planar(kWidth * 4);
    ConvertFrameToPlanar(source.data(), kWidth, 1, planar.data(), 0, 0, true);
    EXPECT_EQ(Slice(planar, 0, kWidth), Bytes(kWidth, c.y)) << c.name;
    EXPECT_EQ(Slice(planar, kWidth, kWidth / 2), Bytes(kWidth / 2, c.cb)) << c.name;
    EXPECT_EQ(Slice(planar, kWidth + kWidth / 2, kWidth / 2), Bytes(kWidth / 2, c.cr)) << c.name;
  }
}

TEST_P(FrameConversionAtLevel, FourthByteHasNoEffect) {
  const ScopedConversionLevel level(GetParam());
  constexpr int32_t kWidth = 75;
  constexpr int32_t kHeight = 3;
  Bytes source = RandomPixels(kWidth * kHeight, 5);
  Bytes results[2];
  for (uint8_t unused : {uint8_t{0x00}, uint8_t{0xFF}}) {
    for (size_t i = 3; i < source.size(); i += 4) source[i] = unused;
    Bytes& planar = results[unused & 1];
    planar.assign(kWidth * kHeight * 4, kCanary);
    ConvertFrameToPlanar(source.data(), kWidth, kHeight, planar.data(), 0, 0, true);
  }
  EXPECT_EQ(results[0], results[1]);
}

INSTANTIATE_TEST_SUITE_P(Levels, FrameConversionAtLevel, ::testing::ValuesIn(SupportedLevels()), LevelParamName);

}  // namespace
