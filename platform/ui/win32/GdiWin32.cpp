// The inspection calls of the graphics layer over the real GDI.
#include "platform/Gdi.h"

bool GetDibDescription(HBITMAP bitmap, DibDescription* out) {
  DIBSECTION section{};
  if (bitmap == nullptr || out == nullptr || GetObjectW(bitmap, sizeof section, &section) != sizeof section) {
    return false;
  }
  out->width = section.dsBmih.biWidth;
  out->height = section.dsBmih.biHeight;
  out->bitCount = section.dsBmih.biBitCount;
  out->rowBytes = section.dsBm.bmWidthBytes;
  out->bits = section.dsBm.bmBits;
  return true;
}

HBITMAP GetSelectedBitmap(HDC dc) {
  return dc != nullptr ? static_cast<HBITMAP>(GetCurrentObject(dc, OBJ_BITMAP)) : nullptr;
}

// The GDI objects the process holds, as Windows counts them.
int GdiLiveObjectCount() { return static_cast<int>(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS)); }
