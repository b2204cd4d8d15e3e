// The colour tables, their reading, and the multipliers with which the vector paths form
// the same truncated products.
#include <gtest/gtest.h>

#include <cstdint>

#include "conversion/ColourTables.h"
#include "conversion/ConversionKernels.h"

using namespace quorvel;

namespace {

struct TellingEntry {
  int v;
  uint32_t red, green, blue;
};

const TellingEntry kTellingEntries[] = {
    {0, 0x00000000, 0x00000000, 0x00000000},   {1, 0x00000000, 0x00000000, 0x00000000},
    {2, 0x00100000, 0x00000001, 0x00000400},   {3, 0x00100000, 0x0FF00001, 0x00000400},
    {16, 0x0083F804, 0x0FA3EC09, 0x0FF02001},  {128, 0x0403AC26, 0x0CB3584B, 0x0F61000E},
    {255, 0x07F3544C, 0x0962B095, 0x0EC1FC1D},
};

TEST(ColourTables, TellingEntries) {
  BuildColourTables();
  for (const TellingEntry& e : kTellingEntries) {
    EXPECT_EQ(ColourTableR[e.v], e.red) << "v " << e.v;
    EXPECT_EQ(ColourTableG[e.v], e.green) << "v " << e.v;
    EXPECT_EQ(ColourTableB[e.v], e.blue) << "v " << e.v;
  }
}

// Each field stays in its 10 bits with the two high bits clear, and bits 30-31 stay 0,
// so that no sum of three entries carries from one field into the next.
TEST(ColourTables, FieldsLeaveRoomForTheSum) {
  BuildColourTables();
  for (int v = 0; v < 256; ++v) {
    for (uint32_t entry : {ColourTableR[v], ColourTableG[v], ColourTableB[v]}) {
      EXPECT_EQ(entry & 0xC0000000u, 0u) << "v " << v;
      EXPECT_EQ(entry & ((0x300u << 20) | (0x300u << 10) | 0x300u), 0u) << "v " << v;
    }
  }
}

struct SampleColour {
  const char* name;
  int r, g, b;
  int y, cb, cr;
};

const SampleColour kSampleColours[] = {
    {"black", 0, 0, 0, 0, 128, 128},        {"white", 255, 255, 255, 254, 128, 129},
    {"grey", 128, 128, 128, 127, 129, 129}, {"red", 255, 0, 0, 76, 85, 255},
    {"green", 0, 255, 0, 149, 44, 22},      {"blue", 0, 0, 255, 29, 255, 108},
    {"yellow", 255, 255, 0, 225, 1, 149},
};

TEST(ColourTables, SampleColoursFromTheSum) {
  BuildColourTables();
  for (const SampleColour& c : kSampleColours) {
    const uint32_t sum = ColourTableR[c.r] + ColourTableG[c.g] + ColourTableB[c.b];
    EXPECT_EQ(static_cast<int>(sum & 0xFF), c.y) << c.name;
    EXPECT_EQ(static_cast<int>(((sum >> 10) & 0xFF) ^ 0x80), c.cb) << c.name;
    EXPECT_EQ(static_cast<int>(((sum >> 20) & 0xFF) ^ 0x80), c.cr) << c.name;
  }
}

// The vector paths replace t(k * v) by (v * m) >> 16; this is the proof, value by value.
TEST(ColourMultipliers, ReproduceEveryTruncatedProduct) {
  const ColourMultiplier kAll[] = {kMultiplierRedY,    kMultiplierGreenY,  kMultiplierBlueY, kMultiplierRedCb,
                                   kMultiplierGreenCb, kMultiplierGreenCr, kMultiplierBlueCr};
  for (const ColourMultiplier& m : kAll) {
    for (int32_t v = 0; v < 256; ++v) {
      const auto truncated = static_cast<int32_t>(m.coefficient * v);
      const auto negative = static_cast<int32_t>(-m.coefficient * v);
      ASSERT_EQ((v * int32_t{m.multiplier}) >> 16, truncated) << "k " << m.coefficient << " v " << v;
      ASSERT_EQ(-truncated, negative) << "k " << m.coefficient << " v " << v;
    }
  }
}

}  // namespace
