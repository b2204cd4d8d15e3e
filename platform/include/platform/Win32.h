// The Win32 names of the interface: on Windows the system's own, from <windows.h>; for the
// Linux library the types, constants and calls the media layer implements itself (GDI
// device contexts and DIB sections in ui/Gdi.cpp, the file calls in core/Win32FileCalls.cpp).
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#else

#include <cstdint>

// The graphics handles are small numbers, not addresses: every call looks its handle up, so
// a wrong or deleted handle is refused and never followed.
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

// Win32 file calls: non-zero on success.
int DeleteFileA(const char* path);
int MoveFileA(const char* existingPath, const char* newPath);
// MoveFileEx: with MOVEFILE_REPLACE_EXISTING the new name replaces a file already there in
// one step; with MOVEFILE_WRITE_THROUGH the change is on disk (its directory synced) before
// the call returns.
constexpr unsigned MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr unsigned MOVEFILE_WRITE_THROUGH = 0x8;
int MoveFileExA(const char* existingPath, const char* newPath, unsigned flags);

#endif  // _WIN32
