// Graphics device interface subset: device contexts, device-independent bitmaps (DIB
// sections) and block transfers between them. Handles are small numbers, not addresses:
// every call looks its handle up, so a wrong or deleted handle is refused and never followed.
//
// On Windows the names are the system's own: <windows.h> declares them and the calls go to
// the real GDI; only the three inspection calls at the end are ours there too.
#pragma once

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using LPCSTR = const char*;
using LPVOID = void*;
using HANDLE = void*;

using HDC = struct HDC__*;
using HBITMAP = struct HBITMAP__*;
using HGDIOBJ = struct HGDIOBJ__*;
using HWND = struct HWND__*;

#pragma pack(push, 1)
struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // positive: bottom-up rows; negative: top-down
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
#pragma pack(pop)
static_assert(sizeof(RGBQUAD) == 4, "a colour entry is 4 bytes");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "the bitmap header is 40 bytes");

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD SRCCOPY = 0x00CC0020;

// A device context for a device; "DISPLAY" is the only device there is.
HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR port, const void* initData);
// A memory device context compatible with dc (or with the display when dc is null). It
// starts with a 1 x 1 monochrome stock bitmap selected.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);

// A DIB section of 1, 4, 8, 16, 24 or 32 bits per pixel, BI_RGB, with zeroed pixel memory
// in *bits. Refused (null, *bits null) for a bad header, a zero or negative width, a zero
// height, an image whose size does not fit the header's 32-bit size field, or memory that
// cannot be had. section and offset must be null and 0.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);

// Selects a bitmap into a memory device context and returns the one it replaces (null on
// failure: a bad handle, or a bitmap already selected into another context).
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Deletes a bitmap and frees its pixel memory. Refused for a bad handle, a stock object or
// a bitmap that is still selected into a device context.
BOOL DeleteObject(HGDIOBJ object);

// Copies a width x height block from the source context's bitmap at (xSrc, ySrc) to the
// destination's at (xDest, yDest), coordinates from the top-left corner, clipped to both
// bitmaps. Only SRCCOPY; the destination is 24 or 32 bits per pixel, or the source's depth.
BOOL BitBlt(HDC dest, int xDest, int yDest, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop);
#endif  // _WIN32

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
