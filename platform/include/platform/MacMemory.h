// Memory Manager subset: relocatable blocks (handles) and pointers.
#pragma once

#include <memory>

#include "platform/MacTypes.h"

Handle NewHandle(Size byteCount);
Handle NewHandleClear(Size byteCount);
void DisposeHandle(Handle h);
Size GetHandleSize(Handle h);
void SetHandleSize(Handle h, Size newSize);  // MemError() tells whether it worked
void HLock(Handle h);
void HUnlock(Handle h);
OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, long size);
OSErr PtrAndHand(const void* ptr, Handle hand, long size);  // appends
Ptr NewPtr(Size byteCount);
Ptr NewPtrClear(Size byteCount);
void DisposePtr(Ptr p);
OSErr MemError(void);  // result of the last call above, per thread

// Owns a handle of any type (Handle, ImageDescriptionHandle, ...) and disposes of it:
// HandlePtr<ImageDescription> holds an ImageDescriptionHandle.
struct HandleDisposer {
  template <class T>
  void operator()(T** h) const {
    DisposeHandle(reinterpret_cast<Handle>(h));
  }
};
template <class T>
using HandlePtr = std::unique_ptr<T*, HandleDisposer>;
