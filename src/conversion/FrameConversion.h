// The two passes that turn a host frame of 32-bit RGB pixels into a '2vuy' pixel buffer:
// ConvertFrameToPlanar (RGB -> planar Y, Cb, Cr through the colour tables) and
// PackPlanarTo2vuy (planar -> interleaved Cb Y0 Cr Y1). The colour tables must be built
// (BuildColourTables) before either pass runs.
//
// Planar layout for a frame of W x H pixels, Cw = (W + 1) / 2 chroma samples per row:
//   plane  offset            size     sample of picture row r, column c or pair k
//   Y      0                 W * H    r * W + c
//   Cb     W * H             Cw * H   W * H + r * Cw + k
//   Cr     W * H + Cw * H    Cw * H   W * H + Cw * H + r * Cw + k
// Rows are top-down. Pair k covers columns 2k and 2k + 1; its Cb and Cr are those of the
// left pixel alone. For an even W, Cw = W / 2 and Cw * H = (W * H) / 2. For an odd W the
// last column is a pair of its own: its chroma is that pixel's Cb and Cr, and packing
// repeats its Y for the missing right pixel. The planes use the first H * (W + 2 * Cw)
// bytes of the W * H * 4 byte scratch buffer; the rest is never touched.
//
// ConvertFrameTo2vuy does both passes row by row through a one-row scratch, with the same
// bytes as a result: the planar row is packed while it is still in the cache.
//
// No pass allocates, starts a thread or keeps state between frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Converts the centred window that the source (srcWidth x srcHeight pixels, 4 bytes each:
// blue, green, red, unused; rows one after the other without padding) and the destination
// (a planar frame of dstWidth x dstHeight, laid out as above) have in common. A larger
// source is cropped evenly on both sides, a smaller one is placed in the middle of the
// destination; destination samples outside the window keep their contents. A dstWidth or
// dstHeight of 0 stands for the source's width or height. bottomUp: the first row in memory
// is the bottom of the picture. Within a converted row, the window's first chroma sample
// goes to chroma column (dstWidth - cols) / 4, cols being the window's width.
void ConvertFrameToPlanar(const void* source, int32_t srcWidth, int32_t srcHeight, uint8_t* destination,
                          int32_t dstWidth, int32_t dstHeight, bool bottomUp);

// Interleaves a planar frame of width x height into the pixel buffer: row r starts
// r * pixelRowBytes bytes after pixelBase, rounded down to a multiple of 4, and receives
// (width + 1) / 2 pairs of 4 bytes (Cb, Y0, Cr, Y1). Bytes of a row beyond its
// 4 * ((width + 1) / 2) bytes are never written.
void PackPlanarTo2vuy(const uint8_t* planarFrame, int32_t width, int32_t height, uint8_t* pixelBase,
                      ptrdiff_t pixelRowBytes);

// The bytes ConvertFrameTo2vuy needs as scratch for frames `width` pixels wide: one planar
// row, width + 2 * ((width + 1) / 2).
std::size_t FrameRowScratchBytes(int32_t width);

// ConvertFrameToPlanar of a width x height source into a planar frame of the same size,
// then PackPlanarTo2vuy of that frame, in one pass over the rows: the pixel buffer receives
// exactly what the two passes give. rowScratch holds FrameRowScratchBytes(width) bytes.
void ConvertFrameTo2vuy(const void* source, int32_t width, int32_t height, bool bottomUp, uint8_t* rowScratch,
                        uint8_t* pixelBase, ptrdiff_t pixelRowBytes);

}  // namespace quorvel
