// The table path: each pixel through the three colour tables, one pair at a time.
#include "conversion/ConversionKernels.h"

#include <cstring>

#include "conversion/ColourTables.h"
#if defined(QUORVEL_CONVERSION_X86)
#include "conversion/x86/ConversionKernelsX86.h"
#endif

namespace quorvel {

namespace {

// The sum of a pixel's three table entries: Y, Cb - 128 and Cr - 128 in 8-bit fields.
uint32_t LookUp(const uint8_t* pixel) {
  return ColourTableR[pixel[2]] + ColourTableG[pixel[1]] + ColourTableB[pixel[0]];
}

uint8_t LumaOf(uint32_t sum) { return static_cast<uint8_t>(sum & 0xFFu); }
uint8_t CbOf(uint32_t sum) { return static_cast<uint8_t>(((sum >> 10) & 0xFFu) ^ 0x80u); }
uint8_t CrOf(uint32_t sum) { return static_cast<uint8_t>(((sum >> 20) & 0xFFu) ^ 0x80u); }

void Prefetch(const uint8_t* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  static_cast<void>(address);
#endif
}

// The 4 bytes of a pair (Cb, Y0, Cr, Y1) in one store. Four byte stores could each change
// the planar bytes still to be read, as far as the compiler knows, so it could not merge them.
void StorePair(uint8_t* out, uint8_t cb, uint8_t y0, uint8_t cr, uint8_t y1) {
  const uint8_t pair[4] = {cb, y0, cr, y1};
  std::memcpy(out, pair, 4);
}

}  // namespace

void ConvertRowTable(const uint8_t* source, const uint8_t* next, int32_t cols, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  int32_t c = 0;
  for (; c + 1 < cols; c += 2) {
    const ptrdiff_t offset = 4 * static_cast<ptrdiff_t>(c);
    if (c % 16 == 0) Prefetch(next + offset);  // one cache line ahead per 16 pixels
    const uint32_t left = LookUp(source + offset);
    y[c] = LumaOf(left);
    cb[c / 2] = CbOf(left);
    cr[c / 2] = CrOf(left);
    y[c + 1] = LumaOf(LookUp(source + offset + 4));
  }
  if (c < cols) {  // the last column of an odd width: a pair of its own
    const uint32_t last = LookUp(source + 4 * static_cast<ptrdiff_t>(c));
    y[c] = LumaOf(last);
    cb[c / 2] = CbOf(last);
    cr[c / 2] = CrOf(last);
  }
}

void PackRowTable(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* out) {
  const int32_t pairs = width / 2;
  for (int32_t k = 0; k < pairs; ++k)
    StorePair(out + 4 * static_cast<ptrdiff_t>(k), cb[k], y[2 * k], cr[k], y[2 * k + 1]);
  if (width % 2 != 0) {  // the last column is a pair of its own: its Y stands for both pixels
    StorePair(out + 4 * static_cast<ptrdiff_t>(pairs), cb[pairs], y[width - 1], cr[pairs], y[width - 1]);
  }
}

ConversionLevel InitConversionKernels(ConversionKernels& kernels, ConversionLevel maxLevel) {
  kernels.convertRow = ConvertRowTable;
  kernels.packRow = PackRowTable;
#if defined(QUORVEL_CONVERSION_X86)
  return InitConversionKernelsX86(kernels, ConversionLevel::Table, maxLevel);
#else
  static_cast<void>(maxLevel);
  return ConversionLevel::Table;
#endif
}

}  // namespace quorvel
