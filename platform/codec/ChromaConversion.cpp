// 4:2:2 to 4:2:0 with the range change: AVX2 when the processor has it, else SSE2 (part of
// every x86-64 processor), and portable code elsewhere.
//
// Fixed point: a sample s scaled by k is computed as mulhi(s << n, K) in 1/64 steps, plus an
// offset that holds both the range's base and one half for the rounding, then shifted down
// by 6. Only the last shift rounds; the truncation of mulhi loses less than 1/64 of a step.
//   luma:   K = 14071 = 219/255 * 2^14 (n = 8), offset 16 * 64 + 32 = 1056
//   chroma: K = 14392 = 112/255 * 2^15 (n = 7, input a + b), offset (128 - 256 * 112/255) * 64 + 32 = 1028
#include "ChromaConversion.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUORVEL_HAVE_AVX2_PATH 1
#endif

namespace quorvel::codec {
namespace {

using RowFn = void (*)(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr);

void ConvertPairsPortable(const UInt8* a, const UInt8* b, int first, int pairs, UInt8* ya, UInt8* yb, UInt8* cb,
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

void RowPairPortable(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr) {
  ConvertPairsPortable(a, b, 0, pairs, ya, yb, cb, cr);
}

#if defined(__SSE2__)

inline __m128i MapLuma(__m128i y16) {
  const __m128i k = _mm_set1_epi16(14071);
  const __m128i offset = _mm_set1_epi16(1056);
  return _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(_mm_slli_epi16(y16, 8), k), offset), 6);
}

inline __m128i MapChroma(__m128i sum16) {
  const __m128i k = _mm_set1_epi16(14392);
  const __m128i offset = _mm_set1_epi16(1028);
  return _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(_mm_slli_epi16(sum16, 7), k), offset), 6);
}

// 8 pairs (16 pixels) of one row: 16 luma bytes.
inline void StoreLuma(__m128i lo, __m128i hi, UInt8* y) {
  __m128i l = MapLuma(_mm_srli_epi16(lo, 8));
  __m128i h = MapLuma(_mm_srli_epi16(hi, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(l, h));
}

void RowPairSse2(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr) {
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  const __m128i lowWord = _mm_set1_epi32(0x0000FFFF);
  int k = 0;
  for (; k + 8 <= pairs; k += 8) {
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * k));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * k + 16));
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * k));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * k + 16));
    StoreLuma(a0, a1, ya + 2 * k);
    StoreLuma(b0, b1, yb + 2 * k);
    // 16-bit lanes Cb Cr Cb Cr ... of both rows, summed, then mapped.
    __m128i c0 = MapChroma(_mm_add_epi16(_mm_and_si128(a0, lowByte), _mm_and_si128(b0, lowByte)));
    __m128i c1 = MapChroma(_mm_add_epi16(_mm_and_si128(a1, lowByte), _mm_and_si128(b1, lowByte)));
    __m128i u = _mm_packs_epi32(_mm_and_si128(c0, lowWord), _mm_and_si128(c1, lowWord));
    __m128i v = _mm_packs_epi32(_mm_srli_epi32(c0, 16), _mm_srli_epi32(c1, 16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + k), _mm_packus_epi16(u, u));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + k), _mm_packus_epi16(v, v));
  }
  ConvertPairsPortable(a, b, k, pairs, ya, yb, cb, cr);
}

#endif

#if defined(QUORVEL_HAVE_AVX2_PATH)

// 16 pairs per step; chosen at run time on processors that have AVX2.
__attribute__((target("avx2"))) inline __m256i MapLuma256(__m256i y16) {
  const __m256i k = _mm256_set1_epi16(14071);
  const __m256i offset = _mm256_set1_epi16(1056);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(_mm256_slli_epi16(y16, 8), k), offset), 6);
}

__attribute__((target("avx2"))) inline __m256i MapChroma256(__m256i sum16) {
  const __m256i k = _mm256_set1_epi16(14392);
  const __m256i offset = _mm256_set1_epi16(1028);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(_mm256_slli_epi16(sum16, 7), k), offset), 6);
}

// 16 pairs of one row: 32 luma bytes (packing works within 128-bit lanes, hence the permute).
__attribute__((target("avx2"))) inline void StoreLuma256(__m256i lo, __m256i hi, UInt8* y) {
  __m256i packed = _mm256_packus_epi16(MapLuma256(_mm256_srli_epi16(lo, 8)), MapLuma256(_mm256_srli_epi16(hi, 8)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_permute4x64_epi64(packed, 0xD8));
}

__attribute__((target("avx2"))) void RowPairAvx2(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb,
                                                 UInt8* cb, UInt8* cr) {
  const __m256i lowByte = _mm256_set1_epi16(0x00FF);
  const __m256i lowWord = _mm256_set1_epi32(0x0000FFFF);
  // After packing, 32-bit groups hold Cb 0-3, 8-11, Cr 0-3, 8-11, Cb 4-7, 12-15, Cr 4-7, 12-15.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int k = 0;
  for (; k + 16 <= pairs; k += 16) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * k));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * k + 32));
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * k));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * k + 32));
    StoreLuma256(a0, a1, ya + 2 * k);
    StoreLuma256(b0, b1, yb + 2 * k);
    __m256i c0 = MapChroma256(_mm256_add_epi16(_mm256_and_si256(a0, lowByte), _mm256_and_si256(b0, lowByte)));
    __m256i c1 = MapChroma256(_mm256_add_epi16(_mm256_and_si256(a1, lowByte), _mm256_and_si256(b1, lowByte)));
    __m256i u = _mm256_packs_epi32(_mm256_and_si256(c0, lowWord), _mm256_and_si256(c1, lowWord));
    __m256i v = _mm256_packs_epi32(_mm256_srli_epi32(c0, 16), _mm256_srli_epi32(c1, 16));
    __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(u, v), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + k), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + k), _mm256_extracti128_si256(uv, 1));
  }
  RowPairSse2(a + 4 * k, b + 4 * k, pairs - k, ya + 2 * k, yb + 2 * k, cb + k, cr + k);
}

RowFn ChooseRow() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? RowPairAvx2 : RowPairSse2;
}

#endif

void Convert(RowFn row, const UInt8* src, std::size_t srcRowBytes, int width, int height, const PlanarImage& dst) {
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

void Convert2vuyToI420(const UInt8* src, std::size_t srcRowBytes, int width, int height, const PlanarImage& dst) {
#if defined(QUORVEL_HAVE_AVX2_PATH)
  static const RowFn row = ChooseRow();
  Convert(row, src, srcRowBytes, width, height, dst);
#elif defined(__SSE2__)
  Convert(RowPairSse2, src, srcRowBytes, width, height, dst);
#else
  Convert(RowPairPortable, src, srcRowBytes, width, height, dst);
#endif
}

void Convert2vuyToI420Portable(const UInt8* src, std::size_t srcRowBytes, int width, int height,
                               const PlanarImage& dst) {
  Convert(RowPairPortable, src, srcRowBytes, width, height, dst);
}

}  // namespace quorvel::codec
