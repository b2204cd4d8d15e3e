// Frame and grab times of a rate, exact in 64-bit pieces: known times (rounding, the cut at
// 2^31 - 1 thousandths) and a sweep against 128-bit arithmetic where the host has it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "Options.h"

namespace {

using quorvel::cli::FrameTime;
using quorvel::cli::Rate;
using quorvel::cli::SlotTime;

TEST(RateTimesTest, KnownTimes) {
  const struct {
    Rate rate;
    long index;
    int frameTime;          // thousandths, rounded to nearest
    std::int64_t slotTime;  // nanoseconds, rounded down
  } cases[] = {
      {{30, 1}, 0, 0, 0},
      {{30, 1}, 1, 33, 33333333},
      {{30, 1}, 2, 67, 66666666},
      {{30000, 1001}, 1, 33, 33366666},
      {{30000, 1001}, 3, 100, 100100000},
      {{2997, 100}, 1000, 33367, 33366700033},
      // A half goes up.
      {{2000, 1}, 1, 1, 500000},
      {{1000, 1}, 2147483647, 2147483647, 2147483647000000},
      // At one frame in 65536 seconds the 33rd frame is past 2^31 - 1 thousandths.
      {{1, 65536}, 32, 2097152000, 2097152000000000},
      {{1, 65536}, 33, 2147483647, 2162688000000000},
      {{1000, 1}, 2147483648, 2147483647, 2147483648000000},
      {{1, 1}, LONG_MAX, 2147483647, -1000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " at " << c.rate.num << "/" << c.rate.den);
    EXPECT_EQ(FrameTime(c.index, c.rate), c.frameTime);
    EXPECT_EQ(SlotTime(c.index, c.rate), c.slotTime);
  }
}

#if defined(__SIZEOF_INT128__)
// The 128-bit forms the recorder used before, as the oracle.
int WideFrameTime(long index, const Rate& rate) {
  const __int128 numerator = static_cast<__int128>(index) * 1000 * rate.den * 2 + rate.num;
  const __int128 time = numerator / (static_cast<__int128>(rate.num) * 2);
  return time > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(time);
}
std::int64_t WideSlotTime(long slot, const Rate& rate) {
  return static_cast<std::int64_t>(static_cast<__int128>(slot) * 1000000000 * rate.den / rate.num);
}

// Rates the option parser gives (numerator and denominator up to 10^9 after reduction, and
// decimal rates up to 10^15 / 10^6), indices of every magnitude, either sign.
TEST(RateTimesTest, MatchesWideArithmetic) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state](int maxBits) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const int bits = static_cast<int>(state % static_cast<std::uint64_t>(maxBits)) + 1;
    return (state >> 8) & ((std::uint64_t{1} << bits) - 1);
  };
  for (int i = 0; i < 200000; ++i) {
    Rate rate;
    rate.num = static_cast<std::int64_t>(next(50)) + 1;
    rate.den = static_cast<std::int64_t>(next(30)) + 1;
    if (rate.den > 1000000000) rate.den = 1000000000;
    auto index = static_cast<long>(next(55));
    if ((state & 0x10) != 0) index = -index;
    ASSERT_EQ(FrameTime(index, rate), WideFrameTime(index, rate)) << index << " at " << rate.num << "/" << rate.den;
    ASSERT_EQ(SlotTime(index, rate), WideSlotTime(index, rate)) << index << " at " << rate.num << "/" << rate.den;
  }
}
#endif

}  // namespace
