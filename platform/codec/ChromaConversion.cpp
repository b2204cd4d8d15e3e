// 4:2:2 to 4:2:0 with the range change: the driver over the rows, the portable kernel and
// the kernel table (ChromaKernels.h). The vector kernels live in x86/, one file per
// instruction set.
//
// Fixed point: a sample s scaled by k is computed as mulhi(s << n, K) in 1/64 steps, plus an
// offset that holds both the range's base and one half for the rounding, then shifted down
// by 6. Only the last shift rounds; the truncation of mulhi loses less than 1/64 of a step.
//   luma:   K = 14126 = 219/254 * 2^14 (n = 8), offset (16 + 219/508) * 64 + 32 = 1084
//   chroma: K = 14392 = 112/255 * 2^15 (n = 7, input a + b - 1, saturating at 0),
//           offset (128 - 256 * 112/255) * 64 + 32 = 1028
// Both give the exact nearest value for every input (the tests check each one).
#include "ChromaConversion.h"

#include "ChromaKernels.h"
#if defined(QUORVEL_CHROMA_X86)
#include "x86/ChromaKernelsX86.h"
#endif

namespace quorvel::codec {
namespace {

void Convert(ChromaRowFn row, const UInt8* src, std::size_t srcRowBytes, int width, int height,
             const PlanarImage& dst) {
  if (src == nullptr || width <= 0 || height <= 0) return;
  const int pairs = (width + 1) / 2;
  const int paddedHeight = EvenUp(height);
  for (int r = 0; r < paddedHeight; r += 2) {
    // An odd height pairs its last row with itself.
    const int rb = r + 1 < height ? r + 1 : height - 1;
    const UInt8* a = src + static_cast<std::size_t>(r) * srcRowBytes;
    const UInt8* b = src + static_cast<std::size_t>(rb) * srcRowBytes;
    UInt8* ya = dst.plane[0] + r * dst.stride[0];
    UInt8* yb = ya + dst.stride[0];
    row(a, b, pairs, ya, yb, dst.plane[1] + (r / 2) * dst.stride[1], dst.plane[2] + (r / 2) * dst.stride[2]);
    if (width & 1) {
      // The last pair's second luma sample is padding: repeat the last column instead.
      ya[width] = ya[width - 1];
      yb[width] = yb[width - 1];
    }
  }
}

}  // namespace

void ChromaPairsPortable(const UInt8* a, const UInt8* b, int first, int pairs, UInt8* ya, UInt8* yb, UInt8* cb,
                         UInt8* cr) {
  for (int k = first; k < pairs; ++k) {
    const UInt8* pa = a + 4 * k;
    const UInt8* pb = b + 4 * k;
    cb[k] = VideoRangeChroma(unsigned{pa[0]} + pb[0]);
    cr[k] = VideoRangeChroma(unsigned{pa[2]} + pb[2]);
    ya[2 * k] = VideoRangeLuma(pa[1]);
    ya[2 * k + 1] = VideoRangeLuma(pa[3]);
    yb[2 * k] = VideoRangeLuma(pb[1]);
    yb[2 * k + 1] = VideoRangeLuma(pb[3]);
  }
}

void ChromaRowPortable(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr) {
  ChromaPairsPortable(a, b, 0, pairs, ya, yb, cb, cr);
}

ChromaLevel InitChromaKernels(ChromaKernels& kernels, ChromaLevel maxLevel) {
  kernels.rowPair = ChromaRowPortable;
#if defined(QUORVEL_CHROMA_X86)
  return InitChromaKernelsX86(kernels, ChromaLevel::Portable, maxLevel);
#else
  static_cast<void>(maxLevel);
  return ChromaLevel::Portable;
#endif
}

void Convert2vuyToI420(const UInt8* src, std::size_t srcRowBytes, int width, int height, const PlanarImage& dst) {
  Convert(ActiveChromaKernels().rowPair, src, srcRowBytes, width, height, dst);
}

void Convert2vuyToI420Portable(const UInt8* src, std::size_t srcRowBytes, int width, int height,
                               const PlanarImage& dst) {
  Convert(ChromaRowPortable, src, srcRowBytes, width, height, dst);
}

}  // namespace quorvel::codec
