/*
 * Walks frames row by row and leaves the pixel arithmetic to the active kernel table: the code
 * here works out sizes, offsets and row order. A frame goes either through a whole planar copy,
 * ConvertFrameToPlanar and then PackPlanarTo2vuy, or through ConvertFrameTo2vuy, which reuses one
 * planar row. Both routes must agree on the chroma width, (width + 1) / 2, and on the rounding of
 * output row offsets.
 */
#include "conversion/FrameConversion.h"

#include <algorithm>

#include "conversion/ConversionKernels.h"

namespace quorvel {

void ConvertFrameToPlanar(const void* source, int32_t srcWidth, int32_t srcHeight, uint8_t* destination,
                          int32_t dstWidth, int32_t dstHeight, bool bottomUp) {
  if (dstWidth == 0) dstWidth = srcWidth;
  if (dstHeight == 0) dstHeight = srcHeight;
  const int32_t rows = std::min(srcHeight, dstHeight);
  const int32_t cols = std::min(srcWidth, dstWidth);
  if (rows <= 0 || cols <= 0) return;

  const ptrdiff_t rowLength = static_cast<ptrdiff_t>(srcWidth) * 4;
  // On each axis only one side can have a margin: a source 1280 wide in a destination 1920 wide
  // gives left = 0, dleft = 320 and chromaLeft = 160.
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
  const ConvertRowFn convertRow = ActiveConversionKernels().convertRow;
  for (int32_t i = 0; i < rows; ++i) {
    // Cropping counts from the top of the picture, so a bottom-up source is read backwards: with 6
    // source rows and 4 kept, top is 1 and i = 0 to 3 read memory rows 4 down to 1.
    const ptrdiff_t memoryRow = bottomUp ? srcHeight - 1 - top - i : top + i;
    const uint8_t* const sourceRow = sourceBytes + memoryRow * rowLength + static_cast<ptrdiff_t>(left) * 4;
    const ptrdiff_t dstRow = dtop + i;
    // The vector kernels prefetch from nextRow; the last row names itself, since one step further
    // could leave the source buffer.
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
  const PackRowFn packRow = ActiveConversionKernels().packRow;
  // Rounding the offset and not the stride keeps the error from adding up: at 10 bytes per row,
  // row 3 starts at 28, not 24.
  for (ptrdiff_t r = 0; r < height; ++r) {
    // The row's offset rounded down to a multiple of 4 bytes (toward minus infinity).
    const ptrdiff_t offset = (r * pixelRowBytes) & ~static_cast<ptrdiff_t>(3);
    packRow(planarFrame + r * lumaStride, cbPlane + r * chromaStride, crPlane + r * chromaStride, width,
            pixelBase + offset);
  }
}

std::size_t FrameRowScratchBytes(int32_t width) {
  // A width of 5 needs 5 + 2 * 3 = 11 bytes; a negative width counts as 0.
  const auto w = static_cast<std::size_t>(width > 0 ? width : 0);
  return w + 2 * ((w + 1) / 2);
}

void ConvertFrameTo2vuy(const void* source, int32_t width, int32_t height, bool bottomUp, uint8_t* rowScratch,
                        uint8_t* pixelBase, ptrdiff_t pixelRowBytes) {
  if (width <= 0 || height <= 0) return;
  const ptrdiff_t rowLength = static_cast<ptrdiff_t>(width) * 4;
  const ptrdiff_t chromaCount = (static_cast<ptrdiff_t>(width) + 1) / 2;
  uint8_t* const y = rowScratch;
  uint8_t* const cb = y + width;
  uint8_t* const cr = cb + chromaCount;
  const auto* const sourceBytes = static_cast<const uint8_t*>(source);
  const ConversionKernels& kernels = ActiveConversionKernels();
  for (ptrdiff_t r = 0; r < height; ++r) {
    const ptrdiff_t memoryRow = bottomUp ? height - 1 - r : r;
    const uint8_t* const sourceRow = sourceBytes + memoryRow * rowLength;
    const uint8_t* const nextRow = r + 1 < height ? sourceRow + (bottomUp ? -rowLength : rowLength) : sourceRow;
    // Each row overwrites the scratch, so it must be packed before the next one is converted.
    kernels.convertRow(sourceRow, nextRow, width, y, cb, cr);
    // The row's offset rounded down to a multiple of 4 bytes, as PackPlanarTo2vuy places it.
    kernels.packRow(y, cb, cr, width, pixelBase + ((r * pixelRowBytes) & ~static_cast<ptrdiff_t>(3)));
  }
}

}  // namespace quorvel
