// 4:2:2 to 4:2:0 with the range change: the driver over the rows, the portable kernel and
// the kernel table (ChromaKernels.h). The vector kernels live in x86/, one file per
// instruction set.
//
// Fixed point: a sample s scaled by k is computed as mulhi(s << n, K) in 1/64 steps, plus an
// offset that holds both the range's base and one half for the rounding, then shifted down
// by 6. Only the last shift rounds; the truncation of mulhi loses less than 1/64 of a step.
//   luma:   K = 14071 = 219/255 * 2^14 (n = 8), offset (16 + 3/2 * 219/255) * 64 + 32 = 1139,
//           the nearest value of 16 + (y + 3/2) * 219 / 255; the levels that greys reach
//           are then moved by one where they differ from it (kLumaRaise, kLumaLower)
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

// The frame conversion's full-range luma of grey v: its three truncated terms.
constexpr int GreyLuma(int v) {
  return static_cast<int>(0.299 * v) + static_cast<int>(0.587 * v) + static_cast<int>(0.114 * v);
}

// The linear map that the vector kernels compute first.
constexpr int LinearLuma(int y) { return ((((y << 8) * 14071) >> 16) + 1139) >> 6; }

constexpr LumaTables MakeLumaTables() {
  int sum[256] = {};
  int count[256] = {};
  for (int v = 0; v < 256; ++v) {
    sum[GreyLuma(v)] += v;
    ++count[GreyLuma(v)];
  }
  LumaTables t{};
  for (int y = 0; y < 256; ++y) {
    const int linear = LinearLuma(y);
    // The nearest value of 16 + (sum / count) * 219 / 255, the greys' mean (no grey or pair
    // of greys falls half-way between two levels).
    const int n = count[y];
    const int level = n == 0 ? linear : (16 * 510 * n + 2 * 219 * sum[y] + 255 * n) / (510 * n);
    t.levels[y] = static_cast<UInt8>(level);
    if (level == linear + 1) t.raise[y / 8] |= static_cast<UInt8>(1u << (y % 8));
    if (level == linear - 1) t.lower[y / 8] |= static_cast<UInt8>(1u << (y % 8));
  }
  return t;
}

constexpr LumaTables kLuma = MakeLumaTables();

constexpr bool LumaTablesHold() {
  for (int y = 0; y < 256; ++y) {
    const int moved = LinearLuma(y) + ((kLuma.raise[y / 8] >> (y % 8)) & 1) - ((kLuma.lower[y / 8] >> (y % 8)) & 1);
    if (moved != kLuma.levels[y] || (y > 0 && kLuma.levels[y] < kLuma.levels[y - 1])) return false;
  }
  return kLuma.levels[0] == 16 && kLuma.levels[254] == 235;
}
static_assert(LumaTablesHold(), "every level within one of the linear map, rising, black 16, white 235");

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

const LumaTables kLumaTables = kLuma;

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
