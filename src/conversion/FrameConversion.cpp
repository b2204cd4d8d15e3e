#include "conversion/FrameConversion.h"

#include <algorithm>
#include <cstring>

#include "conversion/ColourTables.h"
#include "conversion/ConversionKernels.h"
#if defined(QUORVEL_CONVERSION_X86)
#include "conversion/x86/ConversionKernelsX86.h"
#endif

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

// The 4 bytes of a pair (Cb, Y0, Cr, Y1) in one store: a byte store could alias the planar
// rows and keep the compiler from merging the four.
void StorePair(uint8_t* out, uint8_t cb, uint8_t y0, uint8_t cr, uint8_t y1) {
  const uint8_t pair[4] = {cb, y0, cr, y1};
  std::memcpy(out, pair, 4);
}

struct Dispatch {
  ConversionLevel supported;
  ConversionLevel level;
  ConversionKernels kernels;
};

Dispatch MakeDispatch() {
  Dispatch dispatch{};
  dispatch.supported = InitConversionKernels(dispatch.kernels, ConversionLevel::Avx2);
  dispatch.level = dispatch.supported;
  return dispatch;
}

// Chosen once, on first use.
Dispatch& CurrentDispatch() {
  static Dispatch dispatch = MakeDispatch();
  return dispatch;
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
  for (int32_t k = 0; k < pairs; ++k) StorePair(out + 4 * static_cast<ptrdiff_t>(k), cb[k], y[2 * k], cr[k], y[2 * k + 1]);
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

ConversionLevel SupportedConversionLevel() { return CurrentDispatch().supported; }

ConversionLevel GetConversionLevel() { return CurrentDispatch().level; }

ConversionLevel SetConversionLevel(ConversionLevel level) {
  Dispatch& dispatch = CurrentDispatch();
  dispatch.level = InitConversionKernels(dispatch.kernels, level);
  return dispatch.level;
}

const char* ConversionLevelName(ConversionLevel level) {
  switch (level) {
    case ConversionLevel::Table:
      return "table";
    case ConversionLevel::Ssse3:
      return "ssse3";
    case ConversionLevel::Avx2:
      return "avx2";
  }
  return "unknown";
}

void ConvertFrameToPlanar(const void* source, int32_t srcWidth, int32_t srcHeight, uint8_t* destination,
                          int32_t dstWidth, int32_t dstHeight, bool bottomUp) {
  if (dstWidth == 0) dstWidth = srcWidth;
  if (dstHeight == 0) dstHeight = srcHeight;
  const int32_t rows = std::min(srcHeight, dstHeight);
  const int32_t cols = std::min(srcWidth, dstWidth);
  if (rows <= 0 || cols <= 0) return;

  const ptrdiff_t rowLength = static_cast<ptrdiff_t>(srcWidth) * 4;
  const int32_t top = (srcHeight - rows) / 2;
  const int32_t left = (srcWidth - cols) / 2;
  const int32_t dtop = (dstHeight - rows) / 2;
  const int32_t dleft = (dstWidth - cols) / 2;
  const int32_t chromaLeft = (dstWidth - cols) / 4;

  const ptrdiff_t lumaStride = dstWidth;
  const ptrdiff_t chromaStride = (static_cast<ptrdiff_t>(dstWidth) + 1) / 2;
  const ptrdiff_t lumaSize = lumaStride * dstHeight;
  const ptrdiff_t chromaSize = chromaStride * dstHeight;
  uint8_t* const lumaPlane = destination;
  uint8_t* const cbPlane = destination + lumaSize;
  uint8_t* const crPlane = destination + lumaSize + chromaSize;

  const auto* const sourceBytes = static_cast<const uint8_t*>(source);
  const ConvertRowFn convertRow = CurrentDispatch().kernels.convertRow;
  for (int32_t i = 0; i < rows; ++i) {
    const ptrdiff_t memoryRow = bottomUp ? srcHeight - 1 - top - i : top + i;
    const uint8_t* const sourceRow = sourceBytes + memoryRow * rowLength + static_cast<ptrdiff_t>(left) * 4;
    const ptrdiff_t dstRow = dtop + i;
    const uint8_t* const nextRow = i + 1 < rows ? sourceRow + (bottomUp ? -rowLength : rowLength) : sourceRow;
    convertRow(sourceRow, nextRow, cols, lumaPlane + dstRow * lumaStride + dleft,
               cbPlane + dstRow * chromaStride + chromaLeft, crPlane + dstRow * chromaStride + chromaLeft);
  }
}

void PackPlanarTo2vuy(const uint8_t* planarFrame, int32_t width, int32_t height, uint8_t* pixelBase,
                      ptrdiff_t pixelRowBytes) {
  if (width <= 0 || height <= 0) return;
  const ptrdiff_t lumaStride = width;
  const ptrdiff_t chromaStride = (static_cast<ptrdiff_t>(width) + 1) / 2;
  const uint8_t* const cbPlane = planarFrame + lumaStride * height;
  const uint8_t* const crPlane = cbPlane + chromaStride * height;
  const PackRowFn packRow = CurrentDispatch().kernels.packRow;
  for (ptrdiff_t r = 0; r < height; ++r) {
    // The row's offset rounded down to a multiple of 4 bytes (toward minus infinity).
    const ptrdiff_t offset = (r * pixelRowBytes) & ~static_cast<ptrdiff_t>(3);
    packRow(planarFrame + r * lumaStride, cbPlane + r * chromaStride, crPlane + r * chromaStride, width,
            pixelBase + offset);
  }
}
