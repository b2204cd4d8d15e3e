// Core Foundation and CoreVideo subset: reference-counted objects, dictionaries, numbers,
// strings, Booleans and '2vuy' pixel buffers with their pools.
#pragma once

#include "platform/MacTypes.h"

using CFIndex = long;
using CFTypeRef = const void*;
using CFAllocatorRef = const struct __CFAllocator*;
using CFDictionaryRef = const struct __CFDictionary*;
using CFMutableDictionaryRef = struct __CFDictionary*;
using CFStringRef = const struct __CFString*;
using CFNumberRef = const struct __CFNumber*;
using CFBooleanRef = const struct __CFBoolean*;
using CFStringEncoding = UInt32;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

enum CFNumberType : CFIndex {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
};

// Dictionary callbacks: only the standard CF-type callbacks are supported (keys and
// values are retained, keys compared by value for strings and numbers).
struct CFDictionaryKeyCallBacks {
  CFIndex version;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);
// Converts to the requested type; false when the value does not fit it.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cStr,
                                      CFStringEncoding encoding);
// The string's text (valid while the string lives).
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

Boolean CFBooleanGetValue(CFBooleanRef boolean);

// ---- CoreVideo ----

using CVReturn = SInt32;
using CVOptionFlags = UInt64;
using CVPixelBufferRef = struct __CVPixelBuffer*;
using CVPixelBufferPoolRef = struct __CVPixelBufferPool*;

constexpr CVReturn kCVReturnSuccess = 0;
constexpr OSType k2vuyPixelFormat = FOUR_CHAR_CODE("2vuy");
constexpr OSType kCVPixelFormatType_422YpCbCr8 = k2vuyPixelFormat;
// Alignment of every row (and of the base address) of a pool's pixel buffers.
constexpr std::size_t kCVPixelBufferRowAlignment = 64;

// Creates a pool of '2vuy' buffers from attributes with the CF strings "Width", "Height"
// and "PixelFormatType" (others are accepted and ignored). Rows are padded to an even
// width plus room for a whole pixel pair and aligned to kCVPixelBufferRowAlignment.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator, CFDictionaryRef poolAttributes,
                                 CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut);
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags unlockFlags);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);  // null unless locked
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
