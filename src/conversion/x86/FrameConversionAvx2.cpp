// 256-bit kernels: 32 pixels per step of the conversion, 32 pairs per step of the packing.
// The colour maths is that of FrameConversionSsse3.cpp on twice the width. Packing and
// unpacking work within 128-bit lanes, so each step ends with a permutation that puts the
// dwords back in pixel order.
#include <immintrin.h>

#include "conversion/x86/ConversionKernelsX86.h"

namespace quorvel {

namespace {

// The cast comes before the shift because a uint16_t would be promoted to int, where a high word
// of 0x8000 or more overflows. Words 1 and 2 give 0x00020001.
__m256i WordPair(uint16_t low, uint16_t high) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(high) << 16) | low));
}

// Byte shuffles index within their own 128-bit lane, so both lanes need the same 16 indices.
__m256i PerLane(__m128i v) { return _mm256_broadcastsi128_si256(v); }

// A local of ConvertRowAvx2 rather than a global, whose initialisation could run AVX2 instructions
// at load time, before the processor has been checked.
struct Constants {
  __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
  __m256i ones = _mm256_set1_epi16(1);
  __m256i centre = _mm256_set1_epi16(128);
  __m256i lumaBlueRed = WordPair(kMultiplierBlueY.multiplier, kMultiplierRedY.multiplier);
  __m256i lumaGreen = WordPair(kMultiplierGreenY.multiplier, 0);
  __m256i chromaRedBlue = WordPair(kMultiplierRedCb.multiplier, kMultiplierBlueCr.multiplier);
  __m256i chromaGreen = WordPair(kMultiplierGreenCb.multiplier, kMultiplierGreenCr.multiplier);
  // Red goes first so that each word meets its multiplier: red counts towards Cb, blue towards Cr.
  // An index of -128 has its top bit set and writes a zero byte, widening the colour to a word.
  __m256i redBlue = PerLane(_mm_setr_epi8(2, -128, 0, -128, 6, -128, 4, -128, 10, -128, 8, -128, 14, -128, 12, -128));
  __m256i greenGreen = PerLane(_mm_setr_epi8(1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128));
  __m256i splitChroma = PerLane(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  // Dwords 0 4 1 5 2 6 3 7: undoes the lane interleaving of two rounds of packing.
  __m256i pixelOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
};

// Y of 8 pixels, one per dword.
__m256i Luma(const Constants& k, __m256i pixels) {
  const __m256i blueRed = _mm256_and_si256(pixels, k.lowBytes);
  const __m256i greenRest = _mm256_srli_epi16(pixels, 8);
  const __m256i terms =
      _mm256_add_epi16(_mm256_mulhi_epu16(blueRed, k.lumaBlueRed), _mm256_mulhi_epu16(greenRest, k.lumaGreen));
  // Multiplying by one and adding neighbours folds a pixel's words (B + G, R) into one dword; the
  // terms were already truncated one by one, as in the tables.
  return _mm256_madd_epi16(terms, k.ones);
}

// Cb and Cr of 8 pixels, as the words (Cb, Cr) of each dword.
__m256i Chroma(const Constants& k, __m256i pixels) {
  // Blue's share of Cb and red's of Cr is a truncated half: pure blue 255 gives 127, and with the
  // centre added Cb = 255, the top of the byte range.
  const __m256i halves = _mm256_srli_epi16(_mm256_and_si256(pixels, k.lowBytes), 1);
  const __m256i redBlue = _mm256_shuffle_epi8(pixels, k.redBlue);
  const __m256i greenGreen = _mm256_shuffle_epi8(pixels, k.greenGreen);
  const __m256i products =
      _mm256_add_epi16(_mm256_mulhi_epu16(redBlue, k.chromaRedBlue), _mm256_mulhi_epu16(greenGreen, k.chromaGreen));
  return _mm256_sub_epi16(_mm256_add_epi16(halves, k.centre), products);
}

// The left pixels of the 8 pairs in a and b, in order.
__m256i LeftPixels(__m256i a, __m256i b) {
  // With pixels 0-7 in a and 8-15 in b, the shuffle gives 0 2 8 10 | 4 6 12 14; swapping the
  // middle quadwords restores 0 2 4 6 | 8 10 12 14.
  const __m256 lanes = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(lanes), _MM_SHUFFLE(3, 1, 2, 0));
}

__m256i Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
void Store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

void ConvertRowAvx2(const uint8_t* source, const uint8_t* next, int32_t cols, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  const Constants k;
  int32_t c = 0;
  for (; c + 32 <= cols; c += 32) {
    const ptrdiff_t offset = 4 * static_cast<ptrdiff_t>(c);
    // One step reads 128 source bytes, hence two 64-byte requests for the next row.
    _mm_prefetch(reinterpret_cast<const char*>(next + offset), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next + offset + 64), _MM_HINT_T0);
    const uint8_t* const p = source + offset;
    const __m256i v0 = Load(p);
    const __m256i v1 = Load(p + 32);
    const __m256i v2 = Load(p + 64);
    const __m256i v3 = Load(p + 96);
    // After both packs the lanes hold pixels 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31, which
    // pixelOrder puts in sequence.
    const __m256i luma =
        _mm256_packus_epi16(_mm256_packs_epi32(Luma(k, v0), Luma(k, v1)), _mm256_packs_epi32(Luma(k, v2), Luma(k, v3)));
    Store(y + c, _mm256_permutevar8x32_epi32(luma, k.pixelOrder));
    const __m256i chroma = _mm256_packus_epi16(Chroma(k, LeftPixels(v0, v1)), Chroma(k, LeftPixels(v2, v3)));
    // The shuffle gathers Cb in the lower half of each lane and Cr in the upper; pixelOrder then
    // leaves Cb 0-15 in the low 128 bits and Cr 0-15 in the high.
    const __m256i split = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(chroma, k.splitChroma), k.pixelOrder);
    Store(cb + c / 2, _mm256_castsi256_si128(split));
    Store(cr + c / 2, _mm256_extracti128_si256(split, 1));
  }
  // c is a multiple of 32 here, so the rest starts on a pair: of 70 columns, the last 6 go to the
  // table kernel, with chroma from index 32.
  if (c < cols) {
    const ptrdiff_t offset = 4 * static_cast<ptrdiff_t>(c);
    ConvertRowTable(source + offset, next + offset, cols - c, y + c, cb + c / 2, cr + c / 2);
  }
}

void PackRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* out) {
  const int32_t pairs = width / 2;
  int32_t k = 0;
  for (; k + 32 <= pairs; k += 32) {
    const __m256i cbs = Load(cb + k);
    const __m256i crs = Load(cr + k);
    const __m256i chromaLow = _mm256_unpacklo_epi8(cbs, crs);                            // pairs 0-7 | 16-23
    const __m256i chromaHigh = _mm256_unpackhi_epi8(cbs, crs);                           // pairs 8-15 | 24-31
    const __m256i chroma[2] = {_mm256_permute2x128_si256(chromaLow, chromaHigh, 0x20),   // 0-7 | 8-15
                               _mm256_permute2x128_si256(chromaLow, chromaHigh, 0x31)};  // 16-23 | 24-31
    uint8_t* const o = out + 4 * static_cast<ptrdiff_t>(k);
    for (int half = 0; half < 2; ++half) {
      const __m256i luma = Load(y + 2 * k + 32 * half);
      const __m256i first = _mm256_unpacklo_epi8(chroma[half], luma);   // pairs 0-3 | 8-11
      const __m256i second = _mm256_unpackhi_epi8(chroma[half], luma);  // pairs 4-7 | 12-15
      Store(o + 64 * half, _mm256_permute2x128_si256(first, second, 0x20));
      Store(o + 64 * half + 32, _mm256_permute2x128_si256(first, second, 0x31));
    }
  }
  // A width of 131 has 65 whole pairs: the loop packs 64, and the table kernel gets 3 pixels, one
  // pair and the odd column, at out + 256.
  if (2 * k < width) PackRowTable(y + 2 * k, cb + k, cr + k, width - 2 * k, out + 4 * static_cast<ptrdiff_t>(k));
}

}  // namespace quorvel
