// Shared pieces of the conversion tests: levels to run, forcing a level, random frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "conversion/ColourTables.h"
#include "conversion/ConversionLevel.h"

// Every level from the table path up to the best one this machine supports.
inline std::vector<quorvel::ConversionLevel> SupportedLevels() {
  std::vector<quorvel::ConversionLevel> levels;
  for (int l = 0; l <= static_cast<int>(quorvel::SupportedConversionLevel()); ++l)
    levels.push_back(static_cast<quorvel::ConversionLevel>(l));
  return levels;
}

// The levels above the table path that this machine supports.
inline std::vector<quorvel::ConversionLevel> VectorLevels() {
  std::vector<quorvel::ConversionLevel> levels = SupportedLevels();
  levels.erase(levels.begin());
  return levels;
}

// Runs the enclosed code at one level and restores the previous one.
class ScopedConversionLevel {
 public:
  explicit ScopedConversionLevel(quorvel::ConversionLevel level) : previous_(quorvel::GetConversionLevel()) {
    quorvel::BuildColourTables();
    quorvel::SetConversionLevel(level);
  }
  ~ScopedConversionLevel() { quorvel::SetConversionLevel(previous_); }
  ScopedConversionLevel(const ScopedConversionLevel&) = delete;
  ScopedConversionLevel& operator=(const ScopedConversionLevel&) = delete;

 private:
  quorvel::ConversionLevel previous_;
};

// Source pixels: random, with about one in eight replaced by black, white or a saturated
// channel or pair of channels, so that the extremes of every sample occur inside vector
// steps and in row tails.
inline std::vector<uint8_t> RandomPixels(size_t pixels, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(pixels * 4);
  static const uint32_t kExtremes[] = {0x00000000u, 0xFFFFFFFFu, 0x00FF0000u, 0x0000FF00u,
                                       0x000000FFu, 0x00FFFF00u, 0xFF000000u, 0x00FFFFFFu};
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t pixel = static_cast<uint32_t>(random());
    if (random() % 8 == 0) pixel = kExtremes[random() % 8];
    for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<size_t>(b)] = static_cast<uint8_t>(pixel >> (8 * b));
  }
  return bytes;
}

inline std::string LevelName(quorvel::ConversionLevel level) { return quorvel::ConversionLevelName(level); }

// Beside the level type, where the test framework looks for its printer.
namespace quorvel {
inline void PrintTo(ConversionLevel level, std::ostream* os) { *os << ConversionLevelName(level); }
}  // namespace quorvel

// Test names for suites instantiated over the levels.
inline std::string LevelParamName(const ::testing::TestParamInfo<quorvel::ConversionLevel>& param) {
  return LevelName(param.param);
}
