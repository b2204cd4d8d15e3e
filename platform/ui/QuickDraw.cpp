// Off-screen graphics worlds on top of the device contexts: a world is a memory context
// with a top-down 32-bit DIB section selected, described by a pixel map.
#include "platform/QuickDraw.h"

#include <mutex>
#include <new>
#include <set>

namespace {

// Keeps off-screen drawing surfaces as heap records whose address is the port value that callers
// hold. QTNewGWorld builds the device context, bitmap and pixel map, then lists the record in a
// shared set of live worlds. Calls that take a world or a pixel map handle search that set before
// they touch a record, so an unlisted value yields null, 0 or false. One mutex guards the set and
// the current port and device, but a lookup releases it before it returns, so a world must not be
// disposed while another thread still uses it.
struct GWorldRecord {
  PixMap pixMap{};
  // A PixMapHandle is the address of this field, which gives the double indirection callers
  // expect; it is valid only as long as the record.
  PixMapPtr pixMapMaster = nullptr;  // *handle
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  // The object the new context held at first, kept so that DisposeGWorld can select it back.
  HGDIOBJ previous = nullptr;
  GWorldFlags state = 0;
};

struct Worlds {
  std::mutex mutex;
  std::set<GWorldRecord*> live;
  CGrafPtr currentPort = nullptr;
  GDHandle currentDevice = nullptr;
};

Worlds& TheWorlds() {
  // Allocated once and not freed, so calls made while static objects are being destroyed still
  // find it.
  static Worlds* worlds = new Worlds();
  return *worlds;
}

// The screen's port: a value that names no graphics world.
CGrafPtr ScreenPort() {
  static char screen;
  return reinterpret_cast<CGrafPtr>(&screen);
}

GWorldRecord* WorldOf(CGrafPtr port) {
  Worlds& w = TheWorlds();
  std::lock_guard lock(w.mutex);
  // The cast pointer is only compared with the listed addresses; it is not followed unless it is
  // found.
  auto* record = reinterpret_cast<GWorldRecord*>(port);
  return w.live.count(record) != 0 ? record : nullptr;
}

GWorldRecord* WorldOfPixMap(PixMapHandle pm) {
  if (pm == nullptr) return nullptr;
  Worlds& w = TheWorlds();
  std::lock_guard lock(w.mutex);
  for (GWorldRecord* record : w.live) {
    if (&record->pixMapMaster == pm) return record;
  }
  return nullptr;
}

}  // namespace

// On failure the caller's world is left null, and whatever was created up to then is freed. Only
// 32-bit BGRA without a colour table is made; the device and flags arguments have no effect.
OSErr QTNewGWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                  GDHandle /*aGDevice*/, GWorldFlags /*flags*/) {
  if (offscreenGWorld == nullptr) return paramErr;
  *offscreenGWorld = nullptr;
  if (pixelFormat != k32BGRAPixelFormat || boundsRect == nullptr || cTable != nullptr) return paramErr;
  const int width = boundsRect->right - boundsRect->left;
  const int height = boundsRect->bottom - boundsRect->top;
  if (width <= 0 || height <= 0) return paramErr;

  auto* record = new (std::nothrow) GWorldRecord();
  if (record == nullptr) return memFullErr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down, like a pixel map
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  record->dc = CreateCompatibleDC(nullptr);
  // Without a context the bitmap stays null too, so the one test below covers both failures.
  record->bitmap =
      record->dc != nullptr ? CreateDIBSection(record->dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  if (record->bitmap == nullptr) {
    if (record->dc != nullptr) DeleteDC(record->dc);
    delete record;
    return memFullErr;
  }
  record->previous = SelectObject(record->dc, reinterpret_cast<HGDIOBJ>(record->bitmap));

  PixMap& pm = record->pixMap;
  pm.baseAddr = static_cast<Ptr>(bits);
  const long rowBytes = static_cast<long>(width) * 4;
  // The field has room for at most 0x3FFE beside the top bit. A row of 4095 pixels takes 16380
  // bytes and fits; one of 4096 takes 16384 and is stored as 16382, so callers must get the true
  // length from GetPixRowBytes.
  pm.rowBytes = static_cast<SInt16>(0x8000 | (rowBytes <= 0x3FFE ? rowBytes : 0x3FFE));
  pm.bounds = *boundsRect;
  // 72 dots per inch as a 16.16 number.
  pm.hRes = pm.vRes = 72 << 16;
  pm.pixelType = 16;  // direct pixels
  pm.pixelSize = 32;
  pm.cmpCount = 3;
  pm.cmpSize = 8;
  pm.pixelFormat = k32BGRAPixelFormat;
  record->pixMapMaster = &record->pixMap;

  Worlds& w = TheWorlds();
  std::lock_guard lock(w.mutex);
  // Listed last, so no other call can find a half-built world.
  w.live.insert(record);
  *offscreenGWorld = reinterpret_cast<GWorldPtr>(record);
  return noErr;
}

void DisposeGWorld(GWorldPtr offscreenGWorld) {
  GWorldRecord* record = WorldOf(offscreenGWorld);
  if (record == nullptr) return;
  {
    Worlds& w = TheWorlds();
    std::lock_guard lock(w.mutex);
    w.live.erase(record);
    // A disposed world is no longer current: drawing goes back to the screen.
    if (w.currentPort == offscreenGWorld) {
      w.currentPort = nullptr;
      w.currentDevice = nullptr;
    }
  }
  // The old object goes back first, because GDI does not delete a bitmap that is still selected
  // into a context.
  SelectObject(record->dc, record->previous);
  DeleteObject(reinterpret_cast<HGDIOBJ>(record->bitmap));
  DeleteDC(record->dc);
  delete record;
}

PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld) {
  GWorldRecord* record = WorldOf(offscreenGWorld);
  return record != nullptr ? &record->pixMapMaster : nullptr;
}

// Only sets a flag that GetPixelsState reports: the bitmap's memory does not move, so the base
// address is the same locked or unlocked. Locks are not counted, and one unlock clears the flag.
Boolean LockPixels(PixMapHandle pm) {
  GWorldRecord* record = WorldOfPixMap(pm);
  if (record == nullptr) return false;
  record->state |= pixelsLocked;
  return true;
}

void UnlockPixels(PixMapHandle pm) {
  GWorldRecord* record = WorldOfPixMap(pm);
  if (record != nullptr) record->state &= ~pixelsLocked;
}

GWorldFlags GetPixelsState(PixMapHandle pm) {
  GWorldRecord* record = WorldOfPixMap(pm);
  return record != nullptr ? record->state : 0;
}

Ptr GetPixBaseAddr(PixMapHandle pm) {
  GWorldRecord* record = WorldOfPixMap(pm);
  return record != nullptr ? record->pixMap.baseAddr : nullptr;
}

long GetPixRowBytes(PixMapHandle pm) {
  GWorldRecord* record = WorldOfPixMap(pm);
  if (record == nullptr) return 0;
  // Worked out from the bounds, since the stored rowBytes may be capped. Rows of 4-byte pixels
  // need no padding in a DIB.
  return static_cast<long>(record->pixMap.bounds.right - record->pixMap.bounds.left) * 4;
}

void GetGWorld(CGrafPtr* port, GDHandle* gdh) {
  Worlds& w = TheWorlds();
  std::lock_guard lock(w.mutex);
  // With no world current the caller gets the screen's marker, which it can hand back to SetGWorld
  // later to restore that state.
  if (port != nullptr) *port = w.currentPort != nullptr ? w.currentPort : ScreenPort();
  if (gdh != nullptr) *gdh = w.currentDevice;
}

void SetGWorld(CGrafPtr port, GDHandle gdh) {
  Worlds& w = TheWorlds();
  std::lock_guard lock(w.mutex);
  // The screen is stored as null, the same state that DisposeGWorld leaves; GetGWorld turns it
  // back into the marker.
  w.currentPort = port == ScreenPort() ? nullptr : port;
  w.currentDevice = gdh;
}

// The context still belongs to the world, so the caller must not delete it; the screen's port
// gives null.
HDC GetPortHDC(GrafPtr port) {
  GWorldRecord* record = WorldOf(port);
  return record != nullptr ? record->dc : nullptr;
}

HBITMAP GetPortHBITMAP(GrafPtr port) {
  GWorldRecord* record = WorldOf(port);
  return record != nullptr ? record->bitmap : nullptr;
}
