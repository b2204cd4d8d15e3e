// Every vector level against the table path, byte for byte: random frames of many sizes,
// odd and even, every crop and centre window, both source orientations, with the bytes
// around and between the written samples checked as well; and the one-pass conversion
// against the two passes at every level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ConversionTestSupport.h"
#include "conversion/FrameConversion.h"

using namespace quorvel;

namespace {

using Bytes = std::vector<uint8_t>;

// One source size and the destination window it is converted into. `name` becomes part of the
// test's name through ConvertCaseName, so it must be unique in the table and hold just letters,
// digits and underscores.
struct WindowCase {
  const char* name;
  int32_t srcWidth, srcHeight;
  int32_t dstWidth, dstHeight;  // 0: the source's
};

// Widths sit just below, on and just above 16, 32 and 64, so rows end short of, on or past such
// multiples. In many crops and centrings the two widths differ by an odd number (40 to 17 leaves
// 23 columns), so the two sides cannot be equal and both paths have to round the same way.
const WindowCase kWindowCases[] = {
    {"1x1", 1, 1, 0, 0},
    {"2x2", 2, 2, 0, 0},
    {"15x3", 15, 3, 0, 0},
    {"16x2", 16, 2, 0, 0},
    {"17x3", 17, 3, 0, 0},
    {"31x2", 31, 2, 0, 0},
    {"32x3", 32, 3, 0, 0},
    {"33x3", 33, 3, 0, 0},
    {"63x2", 63, 2, 0, 0},
    {"64x2", 64, 2, 0, 0},
    {"65x3", 65, 3, 0, 0},
    {"127x2", 127, 2, 0, 0},
    {"1279x3", 1279, 3, 0, 0},
    {"FullHd", 1920, 1080, 0, 0},
    {"CropBoth_40x9_to_17x5", 40, 9, 17, 5},
    {"CropBoth_41x8_to_32x4", 41, 8, 32, 4},
    {"CropBoth_100x7_to_33x6", 100, 7, 33, 6},
    {"CentreBoth_17x5_to_40x9", 17, 5, 40, 9},
    {"CentreBoth_33x3_to_64x6", 33, 3, 64, 6},
    {"CentreBoth_32x2_to_71x5", 32, 2, 71, 5},
    {"CropWidthCentreHeight_65x3_to_33x8", 65, 3, 33, 8},
    {"CentreWidthCropHeight_31x9_to_64x4", 31, 9, 64, 4},
    {"SourceWidthCentreHeight_33x5_to_0x9", 33, 5, 0, 9},
    {"CropWidthSourceHeight_96x4_to_47x0", 96, 4, 47, 0},
};

// googletest finds this by argument-dependent lookup; without it a failing parameter would print
// as raw bytes, the pointer in `name` among them.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kMargin = 64;  // canary bytes before and after every buffer

// A buffer of `size` bytes between two margins, all random from `seed`.
Bytes RandomBuffer(size_t size, uint32_t seed) {
  // The same size and seed give the same bytes, which lets two calls stand for one starting state
  // shared by two runs.
  std::mt19937 random(seed);
  Bytes bytes(size + 2 * kMargin);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t word = static_cast<uint32_t>(random());
    // The second condition stops inside the last word when the length is no multiple of 4: size 10
    // gives 138 bytes, and the word at 136 fills just two.
    for (size_t b = 0; b < 4 && i + b < bytes.size(); ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return bytes;
}

// Empty when equal, else where the first difference is (offsets count from the end of the
// front margin, so a negative one is a write before the buffer).
std::string FirstDifference(const Bytes& table, const Bytes& vector) {
  // The loop is bounded by `table`, so `vector` must be at least as long; the callers pass buffers
  // of equal size. Both margins are compared too.
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] != vector[i]) {
      // Index 60 is reported as offset -4, before the buffer; an offset equal to or above the
      // printed size lies in the back margin.
      return "offset " + std::to_string(static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(kMargin)) + " of " +
             std::to_string(table.size() - 2 * kMargin) + ": table " + std::to_string(table[i]) + ", vector " +
             std::to_string(vector[i]);
    }
  }
  return "";
}

class ConvertEquivalence : public ::testing::TestWithParam<std::tuple<ConversionLevel, WindowCase, bool>> {};

TEST_P(ConvertEquivalence, MatchesTheTablePath) {
  const auto& [level, c, bottomUp] = GetParam();
  const auto seed = static_cast<uint32_t>(c.srcWidth * 7919 + c.srcHeight * 131 + c.dstWidth * 31 + c.dstHeight);
  const Bytes source = RandomPixels(static_cast<size_t>(c.srcWidth) * static_cast<size_t>(c.srcHeight), seed);
  // Resolved here to size the buffer, while the conversion gets the raw 0 and has to resolve it
  // itself: 96x4 into 47x0 gives 47 x 4 and 752 bytes.
  const int32_t width = c.dstWidth != 0 ? c.dstWidth : c.srcWidth;
  const int32_t height = c.dstHeight != 0 ? c.dstHeight : c.srcHeight;
  const size_t planarSize = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  // Both runs start from identical random bytes. What neither path writes stays equal, and a byte
  // written by one path alone shows up as a difference unless it happens to match the random value
  // there.
  Bytes results[2] = {RandomBuffer(planarSize, seed + 1), RandomBuffer(planarSize, seed + 1)};
  const ConversionLevel levels[2] = {ConversionLevel::Table, level};
  for (int i = 0; i < 2; ++i) {
    // Lives for one iteration, so the previous level is back before the next one is set.
    const ScopedConversionLevel scoped(levels[i]);
    // If the level did not take effect, the table path could be compared with itself and the test
    // would pass without checking anything.
    ASSERT_EQ(GetConversionLevel(), levels[i]);
    ConvertFrameToPlanar(source.data(), c.srcWidth, c.srcHeight, results[i].data() + kMargin, c.dstWidth, c.dstHeight,
                         bottomUp);
  }
  EXPECT_EQ(FirstDifference(results[0], results[1]), "");
}

struct FrameSize {
  int32_t width, height;
};

void PrintTo(const FrameSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }

const FrameSize kPackSizes[] = {{1, 1},  {2, 2},  {3, 2},  {15, 3}, {16, 2}, {17, 3},  {31, 2},   {32, 3},
                                {33, 3}, {63, 2}, {64, 2}, {65, 3}, {97, 2}, {127, 2}, {1279, 3}, {1920, 1080}};

// Packing reads any byte values, so the planar frame is random, not converted.
class PackEquivalence : public ::testing::TestWithParam<std::tuple<ConversionLevel, FrameSize>> {};

TEST_P(PackEquivalence, MatchesTheTablePath) {
  const auto& [level, size] = GetParam();
  const auto seed = static_cast<uint32_t>(size.width * 7919 + size.height);
  const Bytes planar = RandomBuffer(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 4, seed);
  // Four bytes for each pair of pixels, with an odd last column counted as a pair: width 17 gives
  // 9 pairs, 36 bytes.
  const ptrdiff_t pairBytes = 4 * ((static_cast<ptrdiff_t>(size.width) + 1) / 2);
  // Rows without a gap, then two with one. The 18 makes the stride no multiple of 4, so the
  // rounding of row starts is covered: at width 17 the stride is 54, and row 1 starts at 52, not
  // 54.
  for (ptrdiff_t rowBytes : {pairBytes, pairBytes + 18, pairBytes + 64}) {
    const size_t bufferSize = static_cast<size_t>(rowBytes) * static_cast<size_t>(size.height);
    Bytes results[2] = {RandomBuffer(bufferSize, seed + 1), RandomBuffer(bufferSize, seed + 1)};
    const ConversionLevel levels[2] = {ConversionLevel::Table, level};
    for (int i = 0; i < 2; ++i) {
      const ScopedConversionLevel scoped(levels[i]);
      ASSERT_EQ(GetConversionLevel(), levels[i]);
      PackPlanarTo2vuy(planar.data() + kMargin, size.width, size.height, results[i].data() + kMargin, rowBytes);
    }
    EXPECT_EQ(FirstDifference(results[0], results[1]), "") << "pixelRowBytes " << rowBytes;
  }
}

// The one-pass conversion gives the bytes of the two passes, at every level, and writes
// nothing outside the pixel buffer's pairs and its row scratch.
class OnePassEquivalence : public ::testing::TestWithParam<std::tuple<ConversionLevel, FrameSize, bool>> {};

TEST_P(OnePassEquivalence, MatchesTheTwoPasses) {
  const auto& [level, size, bottomUp] = GetParam();
  // One level for the whole test, since here both results come from the same level and the two
  // routes are what differs.
  const ScopedConversionLevel scoped(level);
  ASSERT_EQ(GetConversionLevel(), level);
  const auto seed = static_cast<uint32_t>(size.width * 7919 + size.height * 17 + (bottomUp ? 1 : 0));
  const Bytes source = RandomPixels(static_cast<size_t>(size.width) * static_cast<size_t>(size.height), seed);
  // No margins, as this buffer just carries the first pass's output to the second and is not
  // compared itself.
  Bytes planar(FrameRowScratchBytes(size.width) * static_cast<size_t>(size.height));
  ConvertFrameToPlanar(source.data(), size.width, size.height, planar.data(), 0, 0, bottomUp);
  const ptrdiff_t pairBytes = 4 * ((static_cast<ptrdiff_t>(size.width) + 1) / 2);
  for (ptrdiff_t rowBytes : {pairBytes, pairBytes + 18, pairBytes + 64}) {
    const size_t bufferSize = static_cast<size_t>(rowBytes) * static_cast<size_t>(size.height);
    Bytes twoPasses = RandomBuffer(bufferSize, seed + 1);
    // Copied before either route writes, so the gaps between rows and the margins start out equal.
    Bytes onePass = twoPasses;
    PackPlanarTo2vuy(planar.data(), size.width, size.height, twoPasses.data() + kMargin, rowBytes);
    const Bytes scratchBefore = RandomBuffer(FrameRowScratchBytes(size.width), seed + 2);
    Bytes scratch = scratchBefore;
    ConvertFrameTo2vuy(source.data(), size.width, size.height, bottomUp, scratch.data() + kMargin,
                       onePass.data() + kMargin, rowBytes);
    // In this message "table" stands for the two passes and "vector" for the one pass.
    EXPECT_EQ(FirstDifference(twoPasses, onePass), "") << "pixelRowBytes " << rowBytes;
    // Just the 64 bytes on each side must survive; the scratch between them may hold anything
    // afterwards.
    EXPECT_TRUE(std::equal(scratch.begin(), scratch.begin() + kMargin, scratchBefore.begin()) &&
                std::equal(scratch.end() - kMargin, scratch.end(), scratchBefore.end() - kMargin))
        << "written outside the row scratch";
  }
}

std::string OnePassCaseName(const ::testing::TestParamInfo<OnePassEquivalence::ParamType>& param) {
  const FrameSize& s = std::get<1>(param.param);
  return LevelName(std::get<0>(param.param)) + "_" + std::to_string(s.width) + "x" + std::to_string(s.height) +
         (std::get<2>(param.param) ? "_BottomUp" : "_TopDown");
}

// Holds at least the table path even where VectorLevels() is empty, so OnePassEquivalence has
// cases on every machine and needs no allowance below.
std::vector<ConversionLevel> EveryLevel() {
  std::vector<ConversionLevel> levels = VectorLevels();
  levels.insert(levels.begin(), ConversionLevel::Table);
  return levels;
}

std::string ConvertCaseName(const ::testing::TestParamInfo<ConvertEquivalence::ParamType>& param) {
  return LevelName(std::get<0>(param.param)) + "_" + std::get<1>(param.param).name +
         (std::get<2>(param.param) ? "_BottomUp" : "_TopDown");
}

std::string PackCaseName(const ::testing::TestParamInfo<PackEquivalence::ParamType>& param) {
  const FrameSize& s = std::get<1>(param.param);
  return LevelName(std::get<0>(param.param)) + "_" + std::to_string(s.width) + "x" + std::to_string(s.height);
}

// A build or a processor with the table path alone has nothing to compare.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConvertEquivalence);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PackEquivalence);
// Combine yields nothing when VectorLevels() is empty; otherwise each level runs 24 windows in
// both orientations, 48 cases.
INSTANTIATE_TEST_SUITE_P(Levels, ConvertEquivalence,
                         ::testing::Combine(::testing::ValuesIn(VectorLevels()), ::testing::ValuesIn(kWindowCases),
                                            ::testing::Bool()),
                         ConvertCaseName);
INSTANTIATE_TEST_SUITE_P(Levels, PackEquivalence,
                         ::testing::Combine(::testing::ValuesIn(VectorLevels()), ::testing::ValuesIn(kPackSizes)),
                         PackCaseName);
INSTANTIATE_TEST_SUITE_P(Levels, OnePassEquivalence,
                         ::testing::Combine(::testing::ValuesIn(EveryLevel()), ::testing::ValuesIn(kPackSizes),
                                            ::testing::Bool()),
                         OnePassCaseName);

}  // namespace
