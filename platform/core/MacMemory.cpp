// Relocatable blocks and pointers. A handle points at the first member of a small block
// that also records the size, so GetHandleSize needs no lookup table.
#include "platform/MacMemory.h"

#include <cstdlib>
#include <cstring>

namespace {

struct HandleBlock {
  char* data;  // first member: a Handle is the address of this field
  Size size;
};

thread_local OSErr gMemError = noErr;

OSErr SetMemError(OSErr err) {
  gMemError = err;
  return err;
}

HandleBlock* BlockOf(Handle h) { return reinterpret_cast<HandleBlock*>(h); }

// Every block keeps at least one byte so that *h is never null, even for an empty handle.
char* AllocateBytes(Size byteCount, bool clear) {
  std::size_t bytes = byteCount > 0 ? static_cast<std::size_t>(byteCount) : 1;
  return static_cast<char*>(clear ? std::calloc(bytes, 1) : std::malloc(bytes));
}

Handle NewHandleImpl(Size byteCount, bool clear) {
  if (byteCount < 0) {
    SetMemError(paramErr);
    return nullptr;
  }
  auto* block = static_cast<HandleBlock*>(std::malloc(sizeof(HandleBlock)));
  char* data = block ? AllocateBytes(byteCount, clear) : nullptr;
  if (!data) {
    std::free(block);
    SetMemError(memFullErr);
    return nullptr;
  }
  block->data = data;
  block->size = byteCount;
  SetMemError(noErr);
  return &block->data;
}

}  // namespace

Handle NewHandle(Size byteCount) { return NewHandleImpl(byteCount, false); }

Handle NewHandleClear(Size byteCount) { return NewHandleImpl(byteCount, true); }

void DisposeHandle(Handle h) {
  if (!h) {
    SetMemError(nilHandleErr);
    return;
  }
  HandleBlock* block = BlockOf(h);
  std::free(block->data);
  std::free(block);
  SetMemError(noErr);
}

Size GetHandleSize(Handle h) {
  if (!h) {
    SetMemError(nilHandleErr);
    return 0;
  }
  SetMemError(noErr);
  return BlockOf(h)->size;
}

void SetHandleSize(Handle h, Size newSize) {
  if (!h) {
    SetMemError(nilHandleErr);
    return;
  }
  if (newSize < 0) {
    SetMemError(paramErr);
    return;
  }
  HandleBlock* block = BlockOf(h);
  std::size_t bytes = newSize > 0 ? static_cast<std::size_t>(newSize) : 1;
  char* data = static_cast<char*>(std::realloc(block->data, bytes));
  if (!data) {
    SetMemError(memFullErr);  // the block keeps its old size and contents
    return;
  }
  block->data = data;
  block->size = newSize;
  SetMemError(noErr);
}

// Blocks never move behind the caller's back, so locking only reports success.
void HLock(Handle h) { SetMemError(h ? noErr : nilHandleErr); }

void HUnlock(Handle h) { SetMemError(h ? noErr : nilHandleErr); }

OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, long size) {
  if (!dstHndl || size < 0 || (!srcPtr && size > 0)) return SetMemError(paramErr);
  *dstHndl = nullptr;
  Handle h = NewHandle(size);
  if (!h) return gMemError;
  if (size > 0) std::memcpy(*h, srcPtr, static_cast<std::size_t>(size));
  *dstHndl = h;
  return SetMemError(noErr);
}

OSErr PtrAndHand(const void* ptr, Handle hand, long size) {
  if (!hand) return SetMemError(nilHandleErr);
  if (size < 0 || (!ptr && size > 0)) return SetMemError(paramErr);
  Size oldSize = BlockOf(hand)->size;
  SetHandleSize(hand, oldSize + size);
  if (gMemError != noErr) return gMemError;
  if (size > 0) std::memcpy(*hand + oldSize, ptr, static_cast<std::size_t>(size));
  return SetMemError(noErr);
}

Ptr NewPtr(Size byteCount) {
  if (byteCount < 0) {
    SetMemError(paramErr);
    return nullptr;
  }
  Ptr p = AllocateBytes(byteCount, false);
  SetMemError(p ? noErr : memFullErr);
  return p;
}

Ptr NewPtrClear(Size byteCount) {
  if (byteCount < 0) {
    SetMemError(paramErr);
    return nullptr;
  }
  Ptr p = AllocateBytes(byteCount, true);
  SetMemError(p ? noErr : memFullErr);
  return p;
}

void DisposePtr(Ptr p) {
  std::free(p);
  SetMemError(noErr);
}

OSErr MemError(void) { return gMemError; }
