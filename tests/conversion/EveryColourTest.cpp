// All 16,777,216 colours through every level, against the closed formulas of the colour
// matrix: Y = t(0.299 r) + t(0.587 g) + t(0.114 b),
// Cb = 128 + t(0.5 b) + t(-0.1687 r) + t(-0.3313 g), Cr = 128 + t(0.5 r) + t(-0.4187 g) + t(-0.0813 b).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "ConversionTestSupport.h"
#include "conversion/FrameConversion.h"

using namespace quorvel;

namespace {

struct Terms {
  int32_t t[256];
  explicit Terms(double k) {
    for (int32_t v = 0; v < 256; ++v) t[v] = static_cast<int32_t>(k * v);
  }
  int32_t operator[](uint32_t v) const { return t[v]; }
};

struct ClosedFormulas {
  Terms redY{0.299}, greenY{0.587}, blueY{0.114};
  Terms half{0.5}, redCb{-0.1687}, greenCb{-0.3313}, greenCr{-0.4187}, blueCr{-0.0813};

  int32_t Y(uint32_t rgb) const { return redY[R(rgb)] + greenY[G(rgb)] + blueY[B(rgb)]; }
  int32_t Cb(uint32_t rgb) const { return 128 + half[B(rgb)] + redCb[R(rgb)] + greenCb[G(rgb)]; }
  int32_t Cr(uint32_t rgb) const { return 128 + half[R(rgb)] + greenCr[G(rgb)] + blueCr[B(rgb)]; }

  static uint32_t R(uint32_t rgb) { return (rgb >> 16) & 0xFF; }
  static uint32_t G(uint32_t rgb) { return (rgb >> 8) & 0xFF; }
  static uint32_t B(uint32_t rgb) { return rgb & 0xFF; }
};

class EveryColour : public ::testing::TestWithParam<ConversionLevel> {};

// Each colour is once the left pixel of a pair (Y, Cb, Cr) and once a right pixel (Y),
// paired with its complement; the unused byte varies.
TEST_P(EveryColour, MatchesTheClosedFormulas) {
  const ScopedConversionLevel level(GetParam());
  ASSERT_EQ(GetConversionLevel(), GetParam());
  const ClosedFormulas formulas;
  constexpr uint32_t kPairs = 4096;
  constexpr int32_t kWidth = 2 * kPairs;
  std::vector<uint8_t> source(kWidth * 4);
  std::vector<uint8_t> planar(kWidth * 4);
  const uint8_t* const luma = planar.data();
  const uint8_t* const cb = luma + kWidth;
  const uint8_t* const cr = cb + kPairs;

  uint64_t mismatches = 0;
  std::ostringstream first;
  auto check = [&](uint32_t rgb, const char* what, int32_t expected, uint8_t actual) {
    if (expected == actual) return;
    if (mismatches++ == 0)
      first << what << " of 0x" << std::hex << rgb << std::dec << ": " << int{actual} << " not " << expected;
  };
  for (uint32_t base = 0; base < (1u << 24); base += kPairs) {
    for (uint32_t k = 0; k < kPairs; ++k) {
      const uint32_t left = base + k;
      const uint32_t right = left ^ 0xFFFFFFu;
      const uint32_t unused = (k * 37u) << 24;
      for (uint32_t i = 0; i < 4; ++i) {
        source[8 * k + i] = static_cast<uint8_t>((left | unused) >> (8 * i));
        source[8 * k + 4 + i] = static_cast<uint8_t>((right | unused) >> (8 * i));
      }
    }
    ConvertFrameToPlanar(source.data(), kWidth, 1, planar.data(), 0, 0, true);
    for (uint32_t k = 0; k < kPairs; ++k) {
      const uint32_t left = base + k;
      const uint32_t right = left ^ 0xFFFFFFu;
      check(left, "Y", formulas.Y(left), luma[2 * k]);
      check(right, "Y", formulas.Y(right), luma[2 * k + 1]);
      check(left, "Cb", formulas.Cb(left), cb[k]);
      check(left, "Cr", formulas.Cr(left), cr[k]);
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first: " << first.str();
}

INSTANTIATE_TEST_SUITE_P(Levels, EveryColour, ::testing::ValuesIn(SupportedLevels()), LevelParamName);

}  // namespace
