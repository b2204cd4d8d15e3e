// Rescale and RescaleUp, exact in 64-bit pieces, and the unsigned ScaleDown and ScaleUp under
// them: edge values against the results the movie writer has always computed, and a sweep
// against 128-bit arithmetic where the host has it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "MovieModel.h"

namespace {

using namespace quorvel::core;
using namespace quorvel::movie;

constexpr SInt64 kMax = std::numeric_limits<SInt64>::max();
constexpr SInt64 kMin = std::numeric_limits<SInt64>::min();

struct RescaleCase {
  SInt64 value, numer, denom;
  SInt64 nearest;  // Rescale
  SInt64 up;       // RescaleUp
};

// Rounding and its ties (halves go away from zero), negative values and denominators,
// products far beyond 64 bits, and quotients beyond 64 bits, which keep their low 64 bits.
TEST(RescaleTest, EdgeValues) {
  const RescaleCase cases[] = {
      {0, 600, 1000, 0, 0},
      {1, 1, 2, 1, 1},
      {3, 1, 2, 2, 2},
      {5, 1, 2, 3, 3},
      {-1, 1, 2, -1, 0},
      {-3, 1, 2, -2, -1},
      {-5, 1, 2, -3, -2},
      {2, 1, 3, 1, 1},
      {-2, 1, 3, -1, 0},
      {1, 1, 3, 0, 1},
      {1001, 30000, 1000, 30030, 30030},
      {12345, 90000, 600, 1851750, 1851750},
      {-12345, 90000, 600, -1851750, -1851749},
      {kMax, kMax, kMax, kMax, kMax},
      {kMax, kMax, 3, 0, 1},
      {kMax, 2, 2, kMax, kMax},
      {kMin, 1, 1, kMin, kMin},
      {kMin, kMin, kMax, -9223372036854775807, -9223372036854775806},
      {kMin, 1, -1, kMin, -9223372036854775806},
      {kMax, 1000, 1001, 9214157878975800007, 9214157878975800007},
      {kMax, 65536, 65535, -9223231297218904065, -9223231297218904064},
      {123456789012345, 1000000007, 998244353, 123673917618989, 123673917618989},
      {-123456789012345, 1000000007, 998244353, -123673917618989, -123673917618987},
      {7, 3, -2, -10, -9},
      {-7, 3, -2, 10, 12},
      {4, 1, -2, -1, 0},
      {1, 1, -3, 0, 1},
      {1099511627776, 1099511627776, 1048576, 1152921504606846976, 1152921504606846976},
      {4611686018427387904, 4, 1, 0, 0},
      {kMax, kMax, 1, 1, 1},
  };
  for (const RescaleCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " x " << c.numer << " / " << c.denom);
    EXPECT_EQ(Rescale(c.value, c.numer, c.denom), c.nearest);
    EXPECT_EQ(RescaleUp(c.value, c.numer, c.denom), c.up);
  }
}

// The unsigned forms the reader and the sound import use: exact quotients, rounded down or
// up, and UInt64's largest value for a quotient past 64 bits (at 2^64 exactly and beyond).
TEST(RescaleTest, UnsignedScalingSaturates) {
  constexpr UInt64 kAll = ~UInt64{0};
  const struct {
    UInt64 value, numer, denom, down, up;
  } cases[] = {
      {0, 0, 1, 0, 0},
      {1, 1, 2, 0, 1},
      {2, 1, 2, 1, 1},
      {48000, 8 * 44100, 1152, 14700000, 14700000},
      {1234567, 8 * 48000, 1024, 462962625, 462962625},
      {1234567, 8 * 48000, 1023, 463415178, 463415179},
      {kAll, kAll, kAll, kAll, kAll},
      {kAll, 3, 3, kAll, kAll},
      {kAll, 2, 3, 12297829382473034410u, 12297829382473034410u},
      {kAll, 2, 2, kAll, kAll},
      {UInt64{1} << 63, 2, 1, kAll, kAll},
      {kAll, kAll, 1, kAll, kAll},
      {(UInt64{1} << 63) - 1, 2, 1, kAll - 1, kAll - 1},
      {kAll, kAll - 1, kAll, kAll - 1, kAll - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " x " << c.numer << " / " << c.denom);
    EXPECT_EQ(ScaleDown(c.value, c.numer, c.denom), c.down);
    EXPECT_EQ(ScaleUp(c.value, c.numer, c.denom), c.up);
  }
}

#if defined(__SIZEOF_INT128__)
// The 128-bit forms the movie maths used before, as the oracle.
SInt64 WideRescale(SInt64 value, SInt64 numer, SInt64 denom) {
  const __int128 product = static_cast<__int128>(value) * numer;
  const __int128 half = denom / 2;
  return static_cast<SInt64>(product >= 0 ? (product + half) / denom : (product - half) / denom);
}
SInt64 WideRescaleUp(SInt64 value, SInt64 numer, SInt64 denom) {
  return static_cast<SInt64>((static_cast<__int128>(value) * numer + denom - 1) / denom);
}

// Numbers of every magnitude from a fixed generator, with either sign and near powers of
// two, where carries between the 32-bit pieces and the bit-wise division go wrong first.
TEST(RescaleTest, MatchesWideArithmetic) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const int bits = static_cast<int>(state % 64) + 1;
    std::uint64_t v = (state >> 6) & (bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
    if ((state & 0x20) != 0) v = (std::uint64_t{1} << (bits - 1)) - (v & 3);
    return static_cast<SInt64>((state & 0x10) != 0 ? std::uint64_t{0} - v : v);
  };
  for (int i = 0; i < 200000; ++i) {
    const SInt64 value = next();
    const SInt64 numer = next();
    SInt64 denom = next();
    if (denom == 0) denom = 1;
    ASSERT_EQ(Rescale(value, numer, denom), WideRescale(value, numer, denom))
        << value << " x " << numer << " / " << denom;
    ASSERT_EQ(RescaleUp(value, numer, denom), WideRescaleUp(value, numer, denom))
        << value << " x " << numer << " / " << denom;
    // The unsigned pieces the frame-rate grid and the flattening slices use directly.
    const auto a = static_cast<UInt64>(value);
    const auto b = static_cast<UInt64>(numer);
    const auto d = static_cast<UInt64>(denom);
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const WideUnsigned wide = MultiplyWide(a, b);
    ASSERT_EQ(wide.high, static_cast<UInt64>(product >> 64));
    ASSERT_EQ(wide.low, static_cast<UInt64>(product));
    UInt64 rest = 0;
    ASSERT_EQ(DivideWide(wide, d, &rest), static_cast<UInt64>(product / d)) << a << " x " << b << " / " << d;
    ASSERT_EQ(rest, static_cast<UInt64>(product % d)) << a << " x " << b << " % " << d;
    const unsigned __int128 down = product / d;
    const unsigned __int128 up = (product + d - 1) / d;
    ASSERT_EQ(ScaleDown(a, b, d), down >> 64 != 0 ? ~UInt64{0} : static_cast<UInt64>(down))
        << a << " x " << b << " / " << d;
    ASSERT_EQ(ScaleUp(a, b, d), up >> 64 != 0 ? ~UInt64{0} : static_cast<UInt64>(up)) << a << " x " << b << " / " << d;
  }
}
#endif

}  // namespace
