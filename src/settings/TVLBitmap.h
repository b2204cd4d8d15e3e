// An off-screen bitmap: a DIB section selected into a memory device context compatible
// with the display. The settings dialog copies the host's frame into it and draws it into
// the dialog's test image.
#pragma once

#include "platform/Gdi.h"

namespace quorvel {

class TVLBitmap {
 public:
  TVLBitmap(int width, int height, int bitCount, int colourCount, const RGBQUAD* colours);
  ~TVLBitmap();
  TVLBitmap(const TVLBitmap&) = delete;
  TVLBitmap& operator=(const TVLBitmap&) = delete;

  // Frees the current DIB section and builds a new one in memDC; falls back to 1 x 1 at
  // 32 bits per pixel when the requested one cannot be created. Requires memDC.
  void MakeBitmap(int width, int height, int bitCount, int colourCount, const RGBQUAD* colours);
  // Puts the context's first object back, deletes the DIB section and frees the header.
  void FreeBitmap();

  HDC GetMemDC() const { return memDC; }
  int GetWidth() const { return header != nullptr ? header->bmiHeader.biWidth : 0; }
  int GetHeight() const { return header != nullptr ? header->bmiHeader.biHeight : 0; }
  void* GetBits() const { return bits; }
  // The header block as built, and its size in bytes (for inspection).
  const BITMAPINFO* GetHeader() const { return header; }
  int GetHeaderSize() const { return headerSize; }

 private:
  // Builds the header and the DIB section; false (with nothing held) when either fails.
  bool TryMakeBitmap(int width, int height, int bitCount, int colourCount, const RGBQUAD* colours);

  HDC memDC = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previousObject = nullptr;
  BITMAPINFO* header = nullptr;
  int headerSize = 0;
  void* bits = nullptr;
};

}  // namespace quorvel
