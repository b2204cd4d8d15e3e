// 128-bit kernel: 8 pairs (16 pixels) per step. The fixed-point maths is described in
// ChromaConversion.cpp. SSE2 has no byte shuffle to look the luma levels up with, so luma
// goes through the level table one sample at a time.
#include <emmintrin.h>

#include "x86/ChromaKernelsX86.h"

namespace quorvel::codec {
namespace {

__m128i MapChroma(__m128i sum16) {
  const __m128i k = _mm_set1_epi16(14392);
  const __m128i offset = _mm_set1_epi16(1028);
  const __m128i centred = _mm_subs_epu16(sum16, _mm_set1_epi16(1));
  return _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(_mm_slli_epi16(centred, 7), k), offset), 6);
}

// 8 pairs (16 pixels) of one row: 16 luma bytes.
void StoreLuma(const UInt8* pairs, UInt8* y) {
  for (int i = 0; i < 16; ++i) y[i] = kLumaTables.levels[pairs[2 * i + 1]];
}

}  // namespace

void ChromaRowSse2(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr) {
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  const __m128i lowWord = _mm_set1_epi32(0x0000FFFF);
  int k = 0;
  for (; k + 8 <= pairs; k += 8) {
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * k));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * k + 16));
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * k));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * k + 16));
    StoreLuma(a + 4 * k, ya + 2 * k);
    StoreLuma(b + 4 * k, yb + 2 * k);
    // 16-bit lanes Cb Cr Cb Cr ... of both rows, summed, then mapped.
    __m128i c0 = MapChroma(_mm_add_epi16(_mm_and_si128(a0, lowByte), _mm_and_si128(b0, lowByte)));
    __m128i c1 = MapChroma(_mm_add_epi16(_mm_and_si128(a1, lowByte), _mm_and_si128(b1, lowByte)));
    __m128i u = _mm_packs_epi32(_mm_and_si128(c0, lowWord), _mm_and_si128(c1, lowWord));
    __m128i v = _mm_packs_epi32(_mm_srli_epi32(c0, 16), _mm_srli_epi32(c1, 16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + k), _mm_packus_epi16(u, u));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + k), _mm_packus_epi16(v, v));
  }
  ChromaPairsPortable(a, b, k, pairs, ya, yb, cb, cr);
}

}  // namespace quorvel::codec
