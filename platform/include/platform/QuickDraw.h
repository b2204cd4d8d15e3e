// QuickDraw subset: off-screen graphics worlds in 32-bit BGRA, whose pixels are a top-down
// DIB section selected into a memory device context (GetPortHDC, GetPortHBITMAP).
#pragma once

#include "platform/Gdi.h"
#include "platform/MacTypes.h"

struct Rect {
  SInt16 top;
  SInt16 left;
  SInt16 bottom;
  SInt16 right;
};

struct Point {
  SInt16 v;
  SInt16 h;
};

constexpr OSType k32BGRAPixelFormat = FOUR_CHAR_CODE("BGRA");

struct ColorTable;
using CTabHandle = ColorTable**;
struct GDevice;
using GDHandle = GDevice**;

// Pixel map of a graphics world. rowBytes carries the pixel-map flag (0x8000) in its top
// bit as QuickDraw's does; GetPixRowBytes gives the plain value.
struct PixMap {
  Ptr baseAddr;
  SInt16 rowBytes;
  Rect bounds;
  SInt16 pmVersion;
  SInt16 packType;
  SInt32 packSize;
  Fixed hRes;
  Fixed vRes;
  SInt16 pixelType;
  SInt16 pixelSize;
  SInt16 cmpCount;
  SInt16 cmpSize;
  OSType pixelFormat;
  CTabHandle pmTable;
  void* pmExt;
};
using PixMapPtr = PixMap*;
using PixMapHandle = PixMap**;

using CGrafPtr = struct OpaqueGrafPtr*;
using GrafPtr = CGrafPtr;
using GWorldPtr = CGrafPtr;

using GWorldFlags = UInt32;
enum : GWorldFlags {
  pixelsPurgeable = 0x40,
  pixelsLocked = 0x80,
};

// A graphics world of the bounds' size in pixelFormat ('BGRA' only), no colour table, no
// device. paramErr for another format, an empty rectangle or a colour table; memFullErr
// when the pixels cannot be had.
OSErr QTNewGWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                  GDHandle aGDevice, GWorldFlags flags);
void DisposeGWorld(GWorldPtr offscreenGWorld);
PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld);
Boolean LockPixels(PixMapHandle pm);
void UnlockPixels(PixMapHandle pm);
GWorldFlags GetPixelsState(PixMapHandle pm);
Ptr GetPixBaseAddr(PixMapHandle pm);
long GetPixRowBytes(PixMapHandle pm);

// The current port and device. The screen's port is current until SetGWorld changes it.
void GetGWorld(CGrafPtr* port, GDHandle* gdh);
void SetGWorld(CGrafPtr port, GDHandle gdh);

// The device context and bitmap a graphics world draws into; null for anything else.
HDC GetPortHDC(GrafPtr port);
HBITMAP GetPortHBITMAP(GrafPtr port);
