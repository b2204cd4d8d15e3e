// The off-screen bitmap on the GDI subset.
#include "settings/TVLBitmap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorvel {

TVLBitmap::TVLBitmap(int width, int height, int bitCount, int colourCount, const RGBQUAD* colours) {
  HDC display = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  if (display == nullptr) return;
  memDC = CreateCompatibleDC(display);
  if (memDC != nullptr) MakeBitmap(width, height, bitCount, colourCount, colours);
  DeleteDC(display);
}

TVLBitmap::~TVLBitmap() {
  FreeBitmap();
  if (memDC != nullptr) DeleteDC(memDC);
}

void TVLBitmap::MakeBitmap(int width, int height, int bitCount, int colourCount, const RGBQUAD* colours) {
  FreeBitmap();
  if (memDC == nullptr) return;
  if (TryMakeBitmap(width, height, bitCount, colourCount, colours)) return;
  // Even the fallback may fail; the object is then left without a DIB section.
  TryMakeBitmap(1, 1, 32, 0, nullptr);
}

bool TVLBitmap::TryMakeBitmap(int width, int height, int bitCount, int colourCount, const RGBQUAD* colours) {
  // A negative count is taken as none, so that GDI never reads entries the block lacks.
  if (colourCount < 0) colourCount = 0;
  const bool hasTable = bitCount < 16 && colourCount > 0;
  const std::size_t size = sizeof(BITMAPINFOHEADER) + (hasTable ? 4 * static_cast<std::size_t>(colourCount) : 0);
  header = static_cast<BITMAPINFO*>(std::malloc(size));
  if (header == nullptr) return false;
  headerSize = static_cast<int>(size);
  std::memset(header, 0, size);
  if (hasTable && colours != nullptr) {
    std::memcpy(reinterpret_cast<unsigned char*>(header) + sizeof(BITMAPINFOHEADER), colours,
                4 * static_cast<std::size_t>(colourCount));
  }

  // Rows padded to 32 bits. Computed in 64 bits, and the image size wraps like an unsigned
  // product: the 32-bit size field then holds the low bits of a size that does not fit,
  // and GDI, which works the size out itself, refuses such an image.
  const std::int64_t rowBytes = ((static_cast<std::int64_t>(width) * bitCount + 31) & ~std::int64_t{31}) / 8;
  BITMAPINFOHEADER& h = header->bmiHeader;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bitCount);
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(static_cast<std::uint64_t>(rowBytes) * static_cast<std::uint64_t>(height));
  h.biClrUsed = static_cast<DWORD>(colourCount);

  bitmap = CreateDIBSection(memDC, header, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr) {
    previousObject = SelectObject(memDC, reinterpret_cast<HGDIOBJ>(bitmap));
    return true;
  }
  FreeBitmap();
  return false;
}

void TVLBitmap::FreeBitmap() {
  if (memDC != nullptr && previousObject != nullptr) SelectObject(memDC, previousObject);
  if (bitmap != nullptr) {
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
    bitmap = nullptr;
    bits = nullptr;
  }
  if (header != nullptr) {
    std::free(header);
    header = nullptr;
    headerSize = 0;
  }
}

}  // namespace quorvel
