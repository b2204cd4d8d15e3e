// The row kernels behind the two conversion passes, as a table filled first with the
// table path and then upgraded, level by level, to the vector paths the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conversion/ConversionLevel.h"

namespace quorvel {

// Converts `cols` pixels (4 bytes each: blue, green, red, unused) into `cols` Y samples and
// (cols + 1) / 2 Cb and Cr samples, one per pair from the left; an odd last pixel is a pair
// of its own. `next` is the row converted after this one (or this row again): the kernel
// prefetches it as it goes, because the rows of a bottom-up frame are read in descending
// memory order, which the processor's own prefetching follows poorly.
using ConvertRowFn = void (*)(const uint8_t* source, const uint8_t* next, int32_t cols, uint8_t* y, uint8_t* cb,
                              uint8_t* cr);

// Writes (width + 1) / 2 pairs of 4 bytes (Cb, Y0, Cr, Y1) from a Y row of `width` samples
// and chroma rows of (width + 1) / 2 samples; an odd last pair repeats its Y as Y1.
using PackRowFn = void (*)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* out);

struct ConversionKernels {
  ConvertRowFn convertRow;
  PackRowFn packRow;
};

// The table path. The vector kernels finish their rows' tails with these.
void ConvertRowTable(const uint8_t* source, const uint8_t* next, int32_t cols, uint8_t* y, uint8_t* cb, uint8_t* cr);
void PackRowTable(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* out);

// The kernels of the level in use (ConversionLevel.h), chosen on first use.
const ConversionKernels& ActiveConversionKernels();

// Fills `kernels` for the highest level up to `maxLevel` that the processor supports and
// returns that level.
ConversionLevel InitConversionKernels(ConversionKernels& kernels, ConversionLevel maxLevel);

// 16-bit multipliers with which the vector paths form the colour tables' truncated
// products without floating point: t(k * v) == (v * multiplier) >> 16 for every v in
// 0..255 (a test proves each one exhaustively). t(0.5 * v) is v >> 1.
struct ColourMultiplier {
  double coefficient;  // |k|; the sign is applied by subtracting the product
  uint16_t multiplier;
};
inline constexpr ColourMultiplier kMultiplierRedY{0.299, 19595};
inline constexpr ColourMultiplier kMultiplierGreenY{0.587, 38469};
inline constexpr ColourMultiplier kMultiplierBlueY{0.114, 7472};
inline constexpr ColourMultiplier kMultiplierRedCb{0.1687, 11056};
inline constexpr ColourMultiplier kMultiplierGreenCb{0.3313, 21712};
inline constexpr ColourMultiplier kMultiplierGreenCr{0.4187, 27440};
inline constexpr ColourMultiplier kMultiplierBlueCr{0.0813, 5327};

}  // namespace quorvel
