// 256-bit kernel: 16 pairs (32 pixels) per step, the maths of ChromaConversionSse2.cpp on
// twice the width. Packing works within 128-bit lanes, so each store is preceded by a
// permutation that puts the samples back in order. The last fewer than 16 pairs go to the
// SSE2 kernel (every AVX2 processor has SSE2).
#include <immintrin.h>

#include "x86/ChromaKernelsX86.h"

namespace quorvel::codec {
namespace {

__m256i MapLuma(__m256i y16) {
  const __m256i k = _mm256_set1_epi16(14071);
  const __m256i offset = _mm256_set1_epi16(1139);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(_mm256_slli_epi16(y16, 8), k), offset), 6);
}

// A 256-bit set of levels (bit y % 8 of byte y / 8), each 16-byte half in both lanes.
struct LevelSet {
  explicit LevelSet(const UInt8* bits)
      : low(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits)))),
        high(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + 16)))) {}
  __m256i low, high;
};

// All ones in the bytes whose level y is in `set`: byte y / 8 by two 16-byte shuffles (each
// zeroes the bytes whose index is not in its half), then bit y % 8 by a third.
__m256i LevelsIn(__m256i y8, const LevelSet& set) {
  const __m256i bitOf = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32,
                                         64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i index = _mm256_and_si256(_mm256_srli_epi16(y8, 3), _mm256_set1_epi8(0x1F));
  const __m256i byte = _mm256_or_si256(_mm256_shuffle_epi8(set.low, _mm256_adds_epu8(index, _mm256_set1_epi8(0x70))),
                                       _mm256_shuffle_epi8(set.high, _mm256_sub_epi8(index, _mm256_set1_epi8(16))));
  const __m256i bit = _mm256_shuffle_epi8(bitOf, _mm256_and_si256(y8, _mm256_set1_epi8(7)));
  return _mm256_cmpeq_epi8(_mm256_and_si256(byte, bit), bit);
}

__m256i MapChroma(__m256i sum16) {
  const __m256i k = _mm256_set1_epi16(14392);
  const __m256i offset = _mm256_set1_epi16(1028);
  const __m256i centred = _mm256_subs_epu16(sum16, _mm256_set1_epi16(1));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(_mm256_slli_epi16(centred, 7), k), offset), 6);
}

// 16 pairs of one row: 32 luma bytes.
void StoreLuma(__m256i lo, __m256i hi, const LevelSet& raise, const LevelSet& lower, UInt8* y) {
  const __m256i lo16 = _mm256_srli_epi16(lo, 8);
  const __m256i hi16 = _mm256_srli_epi16(hi, 8);
  const __m256i levels = _mm256_packus_epi16(lo16, hi16);
  __m256i packed = _mm256_packus_epi16(MapLuma(lo16), MapLuma(hi16));
  // The linear map, one up or one down where the level table says (the sets' all-ones bytes
  // are -1).
  packed = _mm256_sub_epi8(packed, LevelsIn(levels, raise));
  packed = _mm256_add_epi8(packed, LevelsIn(levels, lower));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_permute4x64_epi64(packed, 0xD8));
}

}  // namespace

void ChromaRowAvx2(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr) {
  const __m256i lowByte = _mm256_set1_epi16(0x00FF);
  const __m256i lowWord = _mm256_set1_epi32(0x0000FFFF);
  // After packing, 32-bit groups hold Cb 0-3, 8-11, Cr 0-3, 8-11, Cb 4-7, 12-15, Cr 4-7, 12-15.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const LevelSet raise(kLumaTables.raise);
  const LevelSet lower(kLumaTables.lower);
  int k = 0;
  for (; k + 16 <= pairs; k += 16) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * k));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * k + 32));
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * k));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * k + 32));
    StoreLuma(a0, a1, raise, lower, ya + 2 * k);
    StoreLuma(b0, b1, raise, lower, yb + 2 * k);
    __m256i c0 = MapChroma(_mm256_add_epi16(_mm256_and_si256(a0, lowByte), _mm256_and_si256(b0, lowByte)));
    __m256i c1 = MapChroma(_mm256_add_epi16(_mm256_and_si256(a1, lowByte), _mm256_and_si256(b1, lowByte)));
    __m256i u = _mm256_packs_epi32(_mm256_and_si256(c0, lowWord), _mm256_and_si256(c1, lowWord));
    __m256i v = _mm256_packs_epi32(_mm256_srli_epi32(c0, 16), _mm256_srli_epi32(c1, 16));
    __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(u, v), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + k), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + k), _mm256_extracti128_si256(uv, 1));
  }
  ChromaRowSse2(a + 4 * k, b + 4 * k, pairs - k, ya + 2 * k, yb + 2 * k, cb + k, cr + k);
}

}  // namespace quorvel::codec
