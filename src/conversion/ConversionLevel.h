// Which implementation of the frame conversion runs: the portable table path or one of
// the vector paths. The best level this processor and build support is chosen once, on
// first use; tests and benchmarks may force a lower one. Internal to the library.
#pragma once

namespace quorvel {

enum class ConversionLevel : int {
  Table = 0,  // the colour tables, one pixel at a time; the reference for every other level
  Ssse3 = 1,  // 128-bit vectors (SSE2 and SSSE3)
  Avx2 = 2,   // 256-bit vectors
};

// The highest level the processor and the build support.
ConversionLevel SupportedConversionLevel();

// The level in use.
ConversionLevel GetConversionLevel();

// Uses `level`, or the highest supported level below it. Returns the level now in use.
ConversionLevel SetConversionLevel(ConversionLevel level);

// Printable name of a level ("table", "ssse3", "avx2").
const char* ConversionLevelName(ConversionLevel level);

}  // namespace quorvel
