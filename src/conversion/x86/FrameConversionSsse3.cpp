// 128-bit kernels: 16 pixels per step of the conversion, 16 pairs per step of the packing.
//
// The colour maths works on 16-bit words. A pixel's dword holds the words (G << 8 | B) and
// (X << 8 | R), so masking the low bytes gives the words (B, R) and a shift by 8 gives
// (G, X). Each truncated product t(k * v) of the colour tables is (v * m) >> 16 for the
// multiplier m of ConversionKernels.h, formed by one unsigned high multiplication; the
// sums give exactly the Y, Cb and Cr of the table path, all within 0..255.
#include <tmmintrin.h>

#include "conversion/x86/ConversionKernelsX86.h"

namespace quorvel {

namespace {

// A dword made of the word `low` followed by the word `high`, in every lane.
__m128i WordPair(uint16_t low, uint16_t high) {
  return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(high) << 16) | low));
}

struct Constants {
  __m128i lowBytes = _mm_set1_epi32(0x00FF00FF);
  __m128i ones = _mm_set1_epi16(1);
  __m128i centre = _mm_set1_epi16(128);
  __m128i lumaBlueRed = WordPair(kMultiplierBlueY.multiplier, kMultiplierRedY.multiplier);
  __m128i lumaGreen = WordPair(kMultiplierGreenY.multiplier, 0);
  __m128i chromaRedBlue = WordPair(kMultiplierRedCb.multiplier, kMultiplierBlueCr.multiplier);
  __m128i chromaGreen = WordPair(kMultiplierGreenCb.multiplier, kMultiplierGreenCr.multiplier);
  // Per dword: the words (R, B) and (G, G) of a pixel.
  __m128i redBlue = _mm_setr_epi8(2, -128, 0, -128, 6, -128, 4, -128, 10, -128, 8, -128, 14, -128, 12, -128);
  __m128i greenGreen = _mm_setr_epi8(1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128);
  // Bytes Cb0 Cr0 Cb1 Cr1 ... to Cb0..Cb7 Cr0..Cr7.
  __m128i splitChroma = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
};

// Y of 4 pixels, one per dword.
__m128i Luma(const Constants& k, __m128i pixels) {
  const __m128i blueRed = _mm_and_si128(pixels, k.lowBytes);
  const __m128i greenRest = _mm_srli_epi16(pixels, 8);
  const __m128i terms = _mm_add_epi16(_mm_mulhi_epu16(blueRed, k.lumaBlueRed), _mm_mulhi_epu16(greenRest, k.lumaGreen));
  return _mm_madd_epi16(terms, k.ones);
}

// Cb and Cr of 4 pixels, as the words (Cb, Cr) of each dword.
__m128i Chroma(const Constants& k, __m128i pixels) {
  const __m128i halves = _mm_srli_epi16(_mm_and_si128(pixels, k.lowBytes), 1);  // (B / 2, R / 2)
  const __m128i redBlue = _mm_shuffle_epi8(pixels, k.redBlue);
  const __m128i greenGreen = _mm_shuffle_epi8(pixels, k.greenGreen);
  const __m128i products =
      _mm_add_epi16(_mm_mulhi_epu16(redBlue, k.chromaRedBlue), _mm_mulhi_epu16(greenGreen, k.chromaGreen));
  return _mm_sub_epi16(_mm_add_epi16(halves, k.centre), products);
}

// The left pixels of the 4 pairs in a and b.
__m128i LeftPixels(__m128i a, __m128i b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

__m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
void StoreLow(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

void ConvertRowSsse3(const uint8_t* source, const uint8_t* next, int32_t cols, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  const Constants k;
  int32_t c = 0;
  for (; c + 16 <= cols; c += 16) {
    const ptrdiff_t offset = 4 * static_cast<ptrdiff_t>(c);
    _mm_prefetch(reinterpret_cast<const char*>(next + offset), _MM_HINT_T0);
    const uint8_t* const p = source + offset;
    const __m128i v0 = Load(p);
    const __m128i v1 = Load(p + 16);
    const __m128i v2 = Load(p + 32);
    const __m128i v3 = Load(p + 48);
    const __m128i luma =
        _mm_packus_epi16(_mm_packs_epi32(Luma(k, v0), Luma(k, v1)), _mm_packs_epi32(Luma(k, v2), Luma(k, v3)));
    Store(y + c, luma);
    const __m128i chroma =
        _mm_shuffle_epi8(_mm_packus_epi16(Chroma(k, LeftPixels(v0, v1)), Chroma(k, LeftPixels(v2, v3))), k.splitChroma);
    StoreLow(cb + c / 2, chroma);
    StoreLow(cr + c / 2, _mm_unpackhi_epi64(chroma, chroma));
  }
  if (c < cols) {
    const ptrdiff_t offset = 4 * static_cast<ptrdiff_t>(c);
    ConvertRowTable(source + offset, next + offset, cols - c, y + c, cb + c / 2, cr + c / 2);
  }
}

void PackRowSsse3(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* out) {
  const int32_t pairs = width / 2;
  int32_t k = 0;
  for (; k + 16 <= pairs; k += 16) {
    const __m128i cbs = Load(cb + k);
    const __m128i crs = Load(cr + k);
    const __m128i luma0 = Load(y + 2 * k);
    const __m128i luma1 = Load(y + 2 * k + 16);
    const __m128i chroma0 = _mm_unpacklo_epi8(cbs, crs);  // Cb0 Cr0 ... Cb7 Cr7
    const __m128i chroma1 = _mm_unpackhi_epi8(cbs, crs);
    uint8_t* const o = out + 4 * static_cast<ptrdiff_t>(k);
    Store(o, _mm_unpacklo_epi8(chroma0, luma0));  // Cb0 Y0 Cr0 Y1 ...
    Store(o + 16, _mm_unpackhi_epi8(chroma0, luma0));
    Store(o + 32, _mm_unpacklo_epi8(chroma1, luma1));
    Store(o + 48, _mm_unpackhi_epi8(chroma1, luma1));
  }
  if (2 * k < width) PackRowTable(y + 2 * k, cb + k, cr + k, width - 2 * k, out + 4 * static_cast<ptrdiff_t>(k));
}

}  // namespace quorvel
