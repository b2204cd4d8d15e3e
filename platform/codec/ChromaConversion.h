// '2vuy' (4:2:2, full range) to the I420 planes (4:2:0, video range) that the encoder takes.
#pragma once

#include <cstddef>

#include "ChromaKernels.h"
#include "platform/MacTypes.h"

namespace quorvel::codec {

// Destination planes: Y of EvenUp(width) x EvenUp(height) samples, Cb and Cr of half that
// in each direction.
struct PlanarImage {
  UInt8* plane[3];
  std::ptrdiff_t stride[3];
};

constexpr int EvenUp(int n) { return n + (n & 1); }

// Full-range luma as the frame conversion writes it (0-254) to video range (16-235). Each of
// the conversion's three terms is truncated, which leaves a level up to 3 below the exact
// luma (3/2 on average over colours, 0 for black, 1 for white), and for greys, the commonest
// colours on a screen, by an amount that differs from grey to grey. So a level that greys
// reach maps to the video level of those greys (the nearest value of 16 + v * 219 / 255 for
// the grey v, or for the mean of the two greys that share it), and any other level y to the
// nearest value of 16 + (y + 3/2) * 219 / 255. Black gives 16 and white (254) 235.
inline UInt8 VideoRangeLuma(unsigned y) { return kLumaTables.levels[y & 0xFFu]; }

// The mean of two full-range chroma samples, given as their sum, mapped to video range
// (16-240). The frame conversion's truncated terms leave a grey's chroma at 128 or 129, so
// the centre is taken at 128.5: the nearest value of 128 + (sum - 257) * 112 / 255, at
// least 16. Every grey gives 128.
inline UInt8 VideoRangeChroma(unsigned sumOfTwo) {
  const unsigned centred = sumOfTwo > 0 ? sumOfTwo - 1 : 0;
  return static_cast<UInt8>((((centred << 7) * 14392u >> 16) + 1028u) >> 6);
}

// Converts, with the kernels of the level in use (ChromaLevel.h), a width x height '2vuy' picture (pairs Cb Y0 Cr Y1,
// rows srcRowBytes apart, an odd width ending in a whole pair) into dst. Each chroma sample of dst averages the chroma
// of two rows; luma and chroma go from full to video range in the same step, with one rounding. Odd sizes are padded to
// even by repeating the last column and row.
void Convert2vuyToI420(const UInt8* src, std::size_t srcRowBytes, int width, int height, const PlanarImage& dst);

// The same conversion with the portable kernel: the reference every level must match.
void Convert2vuyToI420Portable(const UInt8* src, std::size_t srcRowBytes, int width, int height,
                               const PlanarImage& dst);

}  // namespace quorvel::codec
