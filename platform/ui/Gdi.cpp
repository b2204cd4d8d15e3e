// Device contexts and DIB sections. Every object lives in one table; a handle carries the
// object's slot, its kind and the slot's generation, so a handle of a deleted object (whose
// slot has moved on to a new generation) or a made-up value finds nothing.
#include "platform/Gdi.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Keeps device contexts and bitmaps in one process-wide table and hands out handles that are
// checked when they come back. The functions outside the namespace lock the table's mutex, turn
// handles into slots with Find and work on those slots; the table's own methods do not lock. A
// memory context and its bitmap refer to each other by slot number, and selecting or deleting has
// to keep both sides in step. BitBlt copies between the bitmaps selected into two contexts, with
// RowAt hiding the stored row order.
enum class Kind : std::uintptr_t { Free = 0, Dc = 1, Bitmap = 2 };

struct Bitmap {
  int width = 0;
  int height = 0;  // signed: negative for top-down rows
  int bitCount = 0;
  std::int64_t rowBytes = 0;
  void* bits = nullptr;
  // Length for munmap; stays 0 for the stock bitmap, whose pixel is a static variable.
  std::size_t mappedBytes = 0;
  RGBQUAD colours[256] = {};
  int selectedInto = -1;  // slot of the device context, -1 when not selected
  // The stock bitmap may be selected into many contexts at once, so selectedInto is not kept for
  // it.
  bool stock = false;
};

struct Dc {
  bool memory = false;
  // Stays -1 for a display context, which SelectObject refuses.
  int selected = -1;  // slot of the selected bitmap
};

// Has room for both sorts of object; kind tells which member counts.
struct Slot {
  Kind kind = Kind::Free;
  std::uint32_t generation = 1;
  Dc dc;
  Bitmap bitmap;
};

// Handle layout from the low end: 2 bits of kind, 24 bits of slot plus one, then the generation. A
// bitmap in slot 0 at generation 1 becomes 0x4000006.
constexpr int kKindBits = 2;
constexpr int kSlotBits = 24;

class Table {
 public:
  std::mutex mutex;
  std::vector<Slot> slots;
  int stockBitmap = -1;

  void* HandleOf(int slot) const {
    const Slot& s = slots[static_cast<std::size_t>(slot)];
    std::uintptr_t value = (static_cast<std::uintptr_t>(s.generation) << (kSlotBits + kKindBits)) |
                           (static_cast<std::uintptr_t>(slot + 1) << kKindBits) | static_cast<std::uintptr_t>(s.kind);
    return reinterpret_cast<void*>(value);
  }

  // The slot a handle names, or -1 when it names no live object of that kind.
  int Find(const void* handle, Kind kind) const {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    // A null handle has kind bits 0 and so fails here when a context or bitmap is wanted.
    if ((value & ((1u << kKindBits) - 1)) != static_cast<std::uintptr_t>(kind)) return -1;
    const auto slotPlusOne = static_cast<std::int64_t>((value >> kKindBits) & ((1u << kSlotBits) - 1));
    const auto generation = static_cast<std::uint32_t>(value >> (kSlotBits + kKindBits));
    if (slotPlusOne == 0 || slotPlusOne > static_cast<std::int64_t>(slots.size())) return -1;
    const int slot = static_cast<int>(slotPlusOne - 1);
    const Slot& s = slots[static_cast<std::size_t>(slot)];
    // A deleted object's handle still carries the old generation, say 1, while its slot has moved
    // on to 2.
    if (s.kind != kind || s.generation != generation) return -1;
    return slot;
  }

  // Takes the lowest free slot, or else grows the vector. Growing moves the slots, so a reference
  // from BitmapAt or DcAt must not be kept across this call.
  int Allocate(Kind kind) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].kind == Kind::Free) {
        slots[i].kind = kind;
        return static_cast<int>(i);
      }
    }
    // Slot plus one has to fit its 24 bits in the handle.
    if (slots.size() + 1 >= (1u << kSlotBits)) return -1;
    slots.emplace_back();
    slots.back().kind = kind;
    return static_cast<int>(slots.size() - 1);
  }

  void Release(int slot) {
    Slot& s = slots[static_cast<std::size_t>(slot)];
    // Generations run from 1 to 2^30 - 1 and then start again at 1.
    const std::uint32_t next = s.generation + 1 == 0 || s.generation + 1 >= (1u << 30) ? 1 : s.generation + 1;
    // Resets the slot to Free but unmaps nothing; the pixels must be given back before this.
    s = Slot();
    s.generation = next;
  }

  Bitmap& BitmapAt(int slot) { return slots[static_cast<std::size_t>(slot)].bitmap; }
  Dc& DcAt(int slot) { return slots[static_cast<std::size_t>(slot)].dc; }

  // The 1 x 1 monochrome bitmap every new memory context starts with.
  int Stock() {
    // Made on first use and kept from then on: DeleteObject leaves it alone, so this slot number
    // stays valid.
    if (stockBitmap >= 0) return stockBitmap;
    int slot = Allocate(Kind::Bitmap);
    if (slot < 0) return -1;
    static std::uint32_t stockPixels = 0;
    Bitmap& b = BitmapAt(slot);
    b.width = 1;
    b.height = 1;
    b.bitCount = 1;
    b.rowBytes = 4;
    b.bits = &stockPixels;
    b.stock = true;
    // Entry 0 is already black from the zeroed table, so only white has to be set.
    b.colours[1] = {255, 255, 255, 0};
    stockBitmap = slot;
    return slot;
  }
};

Table& Objects() {
  static Table* table = new Table();  // lives as long as the process: handles may outlive statics
  return *table;
}

bool SupportedDepth(int bitCount) {
  return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 || bitCount == 32;
}

// Here y counts from the top of the picture. In a bottom-up bitmap of 3 rows, y = 0 is stored row
// 2. The range is not checked, so callers clip first.
std::uint8_t* RowAt(const Bitmap& b, int y) {
  const int rows = b.height < 0 ? -b.height : b.height;
  const std::int64_t index = b.height < 0 ? y : rows - 1 - y;
  return static_cast<std::uint8_t*>(b.bits) + index * b.rowBytes;
}

// Colour of a pixel as blue, green, red, fourth byte.
RGBQUAD ReadPixel(const Bitmap& b, int x, int y) {
  const std::uint8_t* row = RowAt(b, y);
  switch (b.bitCount) {
    case 1:
      // The leftmost pixel is the highest bit: x = 9 reads bit 6 of byte 1.
      return b.colours[(row[x >> 3] >> (7 - (x & 7))) & 1];
    case 4:
      return b.colours[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF];
    case 8:
      return b.colours[row[x]];
    case 16: {
      const unsigned v = row[x * 2] | (row[x * 2 + 1] << 8);
      // Repeats the top bits at the bottom so the full range is reached: 31 becomes 255 and 16
      // becomes 132.
      auto expand = [](unsigned five) { return static_cast<BYTE>((five << 3) | (five >> 2)); };
      return {expand(v & 0x1F), expand((v >> 5) & 0x1F), expand((v >> 10) & 0x1F), 0};
    }
    case 24:
      return {row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 0};
    default:
      return {row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]};
  }
}

// Handles 24 and 32 bits only; BitBlt turns away other destination depths before it converts
// pixels. A 24-bit source gives a fourth byte of 0.
void WritePixel(const Bitmap& b, int x, int y, RGBQUAD c) {
  std::uint8_t* row = RowAt(b, y);
  if (b.bitCount == 24) {
    row[x * 3] = c.rgbBlue;
    row[x * 3 + 1] = c.rgbGreen;
    row[x * 3 + 2] = c.rgbRed;
  } else {
    std::memcpy(row + x * 4, &c, 4);
  }
}

}  // namespace

HDC CreateDCA(LPCSTR driver, LPCSTR /*device*/, LPCSTR /*port*/, const void* /*initData*/) {
  if (driver == nullptr || std::strcmp(driver, "DISPLAY") != 0) return nullptr;
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  int slot = t.Allocate(Kind::Dc);
  if (slot < 0) return nullptr;
  return static_cast<HDC>(t.HandleOf(slot));
}

HDC CreateCompatibleDC(HDC dc) {
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  if (dc != nullptr && t.Find(dc, Kind::Dc) < 0) return nullptr;
  // Fetched before the context's own slot, so a failure here leaves no half-made context behind.
  const int stock = t.Stock();
  if (stock < 0) return nullptr;
  int slot = t.Allocate(Kind::Dc);
  if (slot < 0) return nullptr;
  t.DcAt(slot).memory = true;
  t.DcAt(slot).selected = stock;
  return static_cast<HDC>(t.HandleOf(slot));
}

BOOL DeleteDC(HDC dc) {
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  const int slot = t.Find(dc, Kind::Dc);
  if (slot < 0) return 0;
  const int selected = t.DcAt(slot).selected;
  // Lets the bitmap be deleted or selected elsewhere once its context is gone.
  if (selected >= 0 && !t.BitmapAt(selected).stock) t.BitmapAt(selected).selectedInto = -1;
  t.Release(slot);
  return 1;
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset) {
  // Cleared first, so each refusal below leaves the caller a null pointer.
  if (bits != nullptr) *bits = nullptr;
  if (info == nullptr || usage != DIB_RGB_COLORS || section != nullptr || offset != 0) return nullptr;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biCompression != BI_RGB) return nullptr;
  if (!SupportedDepth(h.biBitCount) || h.biWidth <= 0 || h.biHeight == 0) return nullptr;
  // Widened before the sign change, because the lowest int has no positive counterpart.
  const std::int64_t rows = h.biHeight < 0 ? -static_cast<std::int64_t>(h.biHeight) : h.biHeight;
  const std::int64_t rowBytes = DibRowBytes(h.biWidth, h.biBitCount);
  const std::int64_t imageBytes = rowBytes * rows;
  if (imageBytes > 0xFFFFFFFFll) return nullptr;

  Table& t = Objects();
  {
    // The context is only checked, not kept. The lock is released during mmap and taken again to
    // claim a slot.
    std::lock_guard lock(t.mutex);
    if (dc != nullptr && t.Find(dc, Kind::Dc) < 0) return nullptr;
  }
  // Zeroed pages, committed as they are touched; a size the system cannot map is refused.
  void* memory =
      mmap(nullptr, static_cast<std::size_t>(imageBytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;

  std::lock_guard lock(t.mutex);
  const int slot = t.Allocate(Kind::Bitmap);
  if (slot < 0) {
    // No slot refers to these pages yet, so they must be unmapped here or they would leak.
    munmap(memory, static_cast<std::size_t>(imageBytes));
    return nullptr;
  }
  Bitmap& b = t.BitmapAt(slot);
  b.width = h.biWidth;
  b.height = h.biHeight;
  b.bitCount = h.biBitCount;
  b.rowBytes = rowBytes;
  b.bits = memory;
  b.mappedBytes = static_cast<std::size_t>(imageBytes);
  if (h.biBitCount <= 8) {
    // Only the entries the header counts are read: the block's real length is not known.
    const DWORD tableSize = 1u << h.biBitCount;
    const DWORD given = std::min(h.biClrUsed, tableSize);
    std::memcpy(b.colours, info->bmiColors, given * sizeof(RGBQUAD));
    // Entries not supplied become an even grey ramp. At 4 bits the step is 255 / 15 = 17, so entry
    // 3 is 51; with biClrUsed at 0 the whole table is filled this way.
    for (DWORD i = given; i < tableSize; ++i) {
      const auto grey = static_cast<BYTE>(i * 255 / (tableSize - 1));
      b.colours[i] = {grey, grey, grey, 0};
    }
  }
  if (bits != nullptr) *bits = memory;
  return static_cast<HBITMAP>(t.HandleOf(slot));
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  const int dcSlot = t.Find(dc, Kind::Dc);
  const int bmSlot = t.Find(object, Kind::Bitmap);
  if (dcSlot < 0 || bmSlot < 0 || !t.DcAt(dcSlot).memory) return nullptr;
  Bitmap& next = t.BitmapAt(bmSlot);
  // An ordinary bitmap belongs to one context at a time; selecting it again into the same one is
  // allowed.
  if (!next.stock && next.selectedInto >= 0 && next.selectedInto != dcSlot) return nullptr;
  const int previous = t.DcAt(dcSlot).selected;
  if (previous >= 0 && previous != bmSlot && !t.BitmapAt(previous).stock) t.BitmapAt(previous).selectedInto = -1;
  t.DcAt(dcSlot).selected = bmSlot;
  if (!next.stock) next.selectedInto = dcSlot;
  // A memory context starts with the stock bitmap, so previous is a valid slot. Callers can select
  // this handle back in to free their own bitmap for deletion.
  return static_cast<HGDIOBJ>(t.HandleOf(previous));
}

BOOL DeleteObject(HGDIOBJ object) {
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  const int slot = t.Find(object, Kind::Bitmap);
  if (slot < 0) return 0;
  Bitmap& b = t.BitmapAt(slot);
  if (b.stock) return 1;  // stock objects are never deleted
  // Refused while selected, or the context would be left pointing at unmapped pixels.
  if (b.selectedInto >= 0) return 0;
  // Must come before Release, which wipes the address and length held in b.
  munmap(b.bits, b.mappedBytes);
  t.Release(slot);
  return 1;
}

BOOL BitBlt(HDC dest, int xDest, int yDest, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop) {
  if (rop != SRCCOPY || width < 0 || height < 0) return 0;
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  const int destSlot = t.Find(dest, Kind::Dc);
  const int srcSlot = t.Find(src, Kind::Dc);
  if (destSlot < 0 || srcSlot < 0) return 0;
  const int destBm = t.DcAt(destSlot).selected;
  const int srcBm = t.DcAt(srcSlot).selected;
  if (destBm < 0 || srcBm < 0) return 0;  // the display context holds no pixels here
  const Bitmap& d = t.BitmapAt(destBm);
  const Bitmap& s = t.BitmapAt(srcBm);
  // Equal depths of whole bytes can be moved as raw memory; at 8 bits that copies colour indices,
  // not colours.
  const bool sameDepth = d.bitCount == s.bitCount && d.bitCount >= 8;
  if (!sameDepth && d.bitCount != 24 && d.bitCount != 32) return 0;

  // Clip the block to both bitmaps.
  const int dRows = d.height < 0 ? -d.height : d.height;
  const int sRows = s.height < 0 ? -s.height : s.height;
  std::int64_t x0 = 0, y0 = 0, x1 = width, y1 = height;  // offsets within the block
  // With xDest = -3, xSrc = 0, width 10 and a destination 5 wide, x0 becomes 3 and x1 becomes 8:
  // five columns land at 0 to 4. The 64-bit sums cannot overflow for int inputs.
  x0 = std::max<std::int64_t>({x0, -static_cast<std::int64_t>(xDest), -static_cast<std::int64_t>(xSrc)});
  y0 = std::max<std::int64_t>({y0, -static_cast<std::int64_t>(yDest), -static_cast<std::int64_t>(ySrc)});
  x1 = std::min<std::int64_t>(
      {x1, static_cast<std::int64_t>(d.width) - xDest, static_cast<std::int64_t>(s.width) - xSrc});
  y1 = std::min<std::int64_t>({y1, static_cast<std::int64_t>(dRows) - yDest, static_cast<std::int64_t>(sRows) - ySrc});
  // A block wholly outside either bitmap counts as success with nothing to copy.
  if (x0 >= x1 || y0 >= y1) return 1;

  const int cols = static_cast<int>(x1 - x0);
  const bool overlap = destBm == srcBm;
  std::vector<RGBQUAD> line(static_cast<std::size_t>(cols));
  auto copyRow = [&](std::int64_t row) {
    const int sy = static_cast<int>(ySrc + row), dy = static_cast<int>(yDest + row);
    const int sx = static_cast<int>(xSrc + x0), dx = static_cast<int>(xDest + x0);
    if (sameDepth) {
      const int bytesPerPixel = d.bitCount / 8;
      // memmove, because source and destination may overlap within a row of the same bitmap.
      std::memmove(RowAt(d, dy) + static_cast<std::ptrdiff_t>(dx) * bytesPerPixel,
                   RowAt(s, sy) + static_cast<std::ptrdiff_t>(sx) * bytesPerPixel,
                   static_cast<std::size_t>(cols) * bytesPerPixel);
      return;
    }
    for (int i = 0; i < cols; ++i) line[static_cast<std::size_t>(i)] = ReadPixel(s, sx + i, sy);
    for (int i = 0; i < cols; ++i) WritePixel(d, dx + i, dy, line[static_cast<std::size_t>(i)]);
  };
  // Within one bitmap, rows are copied in the order that never reads a row already written.
  if (overlap && yDest > ySrc) {
    // Moving rows 0 and 1 down by one must copy row 1 to 2 first; going from the top would
    // overwrite row 1 before it is read.
    for (std::int64_t row = y1 - 1; row >= y0; --row) copyRow(row);
  } else {
    for (std::int64_t row = y0; row < y1; ++row) copyRow(row);
  }
  return 1;
}

// The bits pointer handed out is good only until the bitmap is deleted; the lock ends with this
// call.
bool GetDibDescription(HBITMAP bitmap, DibDescription* out) {
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  const int slot = t.Find(bitmap, Kind::Bitmap);
  if (slot < 0 || out == nullptr) return false;
  const Bitmap& b = t.BitmapAt(slot);
  out->width = b.width;
  out->height = b.height;
  out->bitCount = b.bitCount;
  out->rowBytes = b.rowBytes;
  out->bits = b.bits;
  return true;
}

// A new memory context answers with the stock bitmap, a display context with null.
HBITMAP GetSelectedBitmap(HDC dc) {
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  const int slot = t.Find(dc, Kind::Dc);
  if (slot < 0 || t.DcAt(slot).selected < 0) return nullptr;
  return static_cast<HBITMAP>(t.HandleOf(t.DcAt(slot).selected));
}

// Leaves out the stock bitmap, so the count falls back to zero once callers have deleted all they
// made.
int GdiLiveObjectCount() {
  Table& t = Objects();
  std::lock_guard lock(t.mutex);
  int count = 0;
  for (const Slot& s : t.slots) {
    if (s.kind == Kind::Dc || (s.kind == Kind::Bitmap && !s.bitmap.stock)) ++count;
  }
  return count;
}
