// Graphics device interface: device contexts, device-independent bitmaps (DIB sections) and
// block transfers between them (platform/Win32.h: the system's on Windows, the layer's own
// on Linux), and what the layer adds to them.
#pragma once

#include <cstdint>

#include "platform/Win32.h"

// Bytes per row of a BI_RGB bitmap: rows are padded to a multiple of 32 bits.
constexpr std::int64_t DibRowBytes(std::int64_t width, int bitCount) { return ((width * bitCount + 31) >> 5) * 4; }

// What a bitmap handle holds: size, depth, row bytes and pixel memory (false for a bad handle).
struct DibDescription {
  int width = 0;
  int height = 0;  // as given: negative for top-down
  int bitCount = 0;
  std::int64_t rowBytes = 0;
  void* bits = nullptr;
};
bool GetDibDescription(HBITMAP bitmap, DibDescription* out);
// The bitmap selected into a device context, or null.
HBITMAP GetSelectedBitmap(HDC dc);
// Number of live device contexts and bitmaps, stock objects excluded (for leak checks).
int GdiLiveObjectCount();
