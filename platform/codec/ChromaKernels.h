// The row kernel behind the 4:2:2 to 4:2:0 step, as a table filled first with the portable
// code and then upgraded, level by level, to the vector paths the processor has.
#pragma once

#include "ChromaLevel.h"
#include "platform/MacTypes.h"

namespace quorvel::codec {

// Converts `pairs` pixel pairs (Cb Y0 Cr Y1) of rows a and b into 2 * pairs luma samples of
// each row (ya, yb) and `pairs` chroma samples (cb, cr), each the mean of the two rows.
using ChromaRowFn = void (*)(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr);

struct ChromaKernels {
  ChromaRowFn rowPair;
};

// The portable path, and its part from pair `first` on, with which the vector kernels
// finish their rows' tails.
void ChromaRowPortable(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr);
void ChromaPairsPortable(const UInt8* a, const UInt8* b, int first, int pairs, UInt8* ya, UInt8* yb, UInt8* cb,
                         UInt8* cr);

// The video-range level of each full-range luma level (VideoRangeLuma), and the same as the
// vector kernels compute it: the linear map of ChromaConversion.cpp, then one up where bit y
// of `raise` is set and one down where bit y of `lower` is (bit y % 8 of byte y / 8).
struct LumaTables {
  UInt8 levels[256];
  UInt8 raise[32];
  UInt8 lower[32];
};
extern const LumaTables kLumaTables;

// The kernels of the level in use (ChromaLevel.h), chosen on first use.
const ChromaKernels& ActiveChromaKernels();

// Fills `kernels` for the highest level up to `maxLevel` that the processor supports and
// returns that level.
ChromaLevel InitChromaKernels(ChromaKernels& kernels, ChromaLevel maxLevel);

}  // namespace quorvel::codec
