// Which implementation of the 4:2:2 to 4:2:0 step runs: the portable code or one of the
// vector paths. The best level this processor and build support is chosen once, on first
// use; tests and benchmarks may force a lower one. Internal to the media layer.
#pragma once

namespace quorvel::codec {

enum class ChromaLevel : int {
  Portable = 0,  // one pair at a time; the reference for every other level
  Sse2 = 1,      // 128-bit vectors
  Avx2 = 2,      // 256-bit vectors
};

// The highest level the processor and the build support.
ChromaLevel SupportedChromaLevel();

// The level in use.
ChromaLevel GetChromaLevel();

// Uses `level`, or the highest supported level below it. Returns the level now in use.
// Not to be called while a conversion runs.
ChromaLevel SetChromaLevel(ChromaLevel level);

// Printable name of a level ("portable", "sse2", "avx2").
const char* ChromaLevelName(ChromaLevel level);

}  // namespace quorvel::codec
