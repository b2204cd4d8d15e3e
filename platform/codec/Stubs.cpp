// Temporary definitions so that the library links while the compression side is written.
#include "platform/CoreFoundation.h"
#include "platform/ImageCompression.h"

// Defines Core Foundation, Core Video and compression session entry points that do no work and
// keep no state. Calls that return a status report failure, and those that create something also
// set their output to null when given one. Retain calls hand back their argument and release calls
// do nothing, so paired calls stay harmless on any value, null included. Queries answer with null,
// zero, false or an unknown type, whatever they are passed.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};
// A const object at namespace scope has internal linkage unless an earlier declaration makes it
// extern, so other files can link to these constants only if the included headers declare them so.
const CFBooleanRef kCFBooleanTrue = nullptr;
const CFBooleanRef kCFBooleanFalse = nullptr;

// No count is kept: the reference passes through, and CFGetRetainCount reports 0 however often
// this was called.
CFTypeRef CFRetain(CFTypeRef object) { return object; }
void CFRelease(CFTypeRef) {}
CFIndex CFGetRetainCount(CFTypeRef) { return 0; }
// The null returned here can be passed on to the dictionary calls below, since none of them looks
// at its arguments.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) { return nullptr; }
// Drops the pair without retaining key or value, so ownership stays with the caller and a later
// lookup finds nothing.
void CFDictionarySetValue(CFMutableDictionaryRef, const void*, const void*) {}
const void* CFDictionaryGetValue(CFDictionaryRef, const void*) { return nullptr; }
CFIndex CFDictionaryGetCount(CFDictionaryRef) { return 0; }
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType, const void*) { return nullptr; }
// The output buffer is not written, so a caller has to check the result before using its variable.
Boolean CFNumberGetValue(CFNumberRef, CFNumberType, void*) { return false; }
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char*, CFStringEncoding) { return nullptr; }
const char* CFStringGetCStringPtr(CFStringRef, CFStringEncoding) { return nullptr; }
Boolean CFBooleanGetValue(CFBooleanRef) { return false; }
// Core Video calls return CVReturn, hence kCVReturnInvalidArgument here where the ICM calls use
// codecUnimpErr.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef, CFDictionaryRef, CVPixelBufferPoolRef* p) {
  if (p) *p = nullptr;
  return kCVReturnInvalidArgument;
}
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef) {}
// Fails for any pool, and nulls the output so that a caller holds no stale buffer.
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef, CVPixelBufferPoolRef, CVPixelBufferRef* b) {
  if (b) *b = nullptr;
  return kCVReturnInvalidArgument;
}
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef b) { return b; }
void CVPixelBufferRelease(CVPixelBufferRef) {}
// The failed lock agrees with the queries below: a null base address with zero rows and zero bytes
// per row describes an image with nothing to read.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef, CVOptionFlags) { return kCVReturnInvalidArgument; }
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef, CVOptionFlags) { return kCVReturnInvalidArgument; }
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef) { return nullptr; }
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef) { return 0; }
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef) { return 0; }
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef) { return 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef) { return 0; }

// Null output and error go together, so a caller that tests either one sees the failure.
OSStatus ICMCompressionSessionOptionsCreate(CFAllocatorRef, ICMCompressionSessionOptionsRef* o) {
  if (o) *o = nullptr;
  return codecUnimpErr;
}
ICMCompressionSessionOptionsRef ICMCompressionSessionOptionsRetain(ICMCompressionSessionOptionsRef o) { return o; }
void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef) {}
// This setter and those after it store nothing, which is why the getters return a fixed false or
// 0.
OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef, Boolean) { return codecUnimpErr; }
Boolean ICMCompressionSessionOptionsGetAllowTemporalCompression(ICMCompressionSessionOptionsRef) { return false; }
OSStatus ICMCompressionSessionOptionsSetAllowFrameReordering(ICMCompressionSessionOptionsRef, Boolean) { return codecUnimpErr; }
Boolean ICMCompressionSessionOptionsGetAllowFrameReordering(ICMCompressionSessionOptionsRef) { return false; }
OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef, SInt32) { return codecUnimpErr; }
SInt32 ICMCompressionSessionOptionsGetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef) { return 0; }
OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef, Boolean) { return codecUnimpErr; }
Boolean ICMCompressionSessionOptionsGetDurationsNeeded(ICMCompressionSessionOptionsRef) { return false; }
OSStatus ICMCompressionSessionOptionsSetAllowFrameTimeChanges(ICMCompressionSessionOptionsRef, Boolean) { return codecUnimpErr; }
Boolean ICMCompressionSessionOptionsGetAllowFrameTimeChanges(ICMCompressionSessionOptionsRef) { return false; }
OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef, ComponentPropertyClass, ComponentPropertyID,
                                                 ByteCount, ConstComponentValuePtr) { return codecUnimpErr; }
// Neither the value buffer nor the size used is written, so both keep what the caller put there.
OSStatus ICMCompressionSessionOptionsGetProperty(ICMCompressionSessionOptionsRef, ComponentPropertyClass, ComponentPropertyID,
                                                 ByteCount, ComponentValuePtr, ByteCount*) { return codecUnimpErr; }
OSStatus ICMMultiPassStorageCreateWithTemporaryFile(CFAllocatorRef, FSRef*, CFStringRef, ICMMultiPassStorageCreationFlags,
                                                    ICMMultiPassStorageRef* s) {
  if (s) *s = nullptr;
  return codecUnimpErr;
}
ICMMultiPassStorageRef ICMMultiPassStorageRetain(ICMMultiPassStorageRef s) { return s; }
void ICMMultiPassStorageRelease(ICMMultiPassStorageRef) {}
// The output record is ignored: no session exists afterwards and no encoded frame is ever
// delivered through it.
OSStatus ICMCompressionSessionCreate(CFAllocatorRef, int, int, CodecType, TimeScale, ICMCompressionSessionOptionsRef,
                                     CFDictionaryRef, ICMEncodedFrameOutputRecord*, ICMCompressionSessionRef* s) {
  if (s) *s = nullptr;
  return codecUnimpErr;
}
ICMCompressionSessionRef ICMCompressionSessionRetain(ICMCompressionSessionRef s) { return s; }
void ICMCompressionSessionRelease(ICMCompressionSessionRef) {}
// A null pool passed on to CVPixelBufferPoolCreatePixelBuffer ends in that call's error.
CVPixelBufferPoolRef ICMCompressionSessionGetPixelBufferPool(ICMCompressionSessionRef) { return nullptr; }
// The source tracking record is not used either, so a caller gets no callback about its pixel
// buffer and learns the outcome from the status alone.
OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef, CVPixelBufferRef, TimeValue64, TimeValue64,
                                          ICMValidTimeFlags, ICMCompressionFrameOptionsRef,
                                          ICMSourceTrackingCallbackRecord*, void*) { return codecUnimpErr; }
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef, Boolean, TimeValue64, TimeValue64) { return codecUnimpErr; }
// The mode flags are cleared as well as false returned, so a caller that reads only the flags
// finds no pass mode offered.
Boolean ICMCompressionSessionSupportsMultiPassEncoding(ICMCompressionSessionRef, UInt32, ICMCompressionPassModeFlags* f) {
  if (f) *f = 0;
  return false;
}
OSStatus ICMCompressionSessionBeginPass(ICMCompressionSessionRef, ICMCompressionPassModeFlags, UInt32) { return codecUnimpErr; }
OSStatus ICMCompressionSessionEndPass(ICMCompressionSessionRef) { return codecUnimpErr; }
// Reports the work as done despite the error: a loop that repeats until the Boolean is true ends
// after one call, even if it ignores the status.
OSStatus ICMCompressionSessionProcessBetweenPasses(ICMCompressionSessionRef, UInt32, Boolean* d, ICMCompressionPassModeFlags* f) {
  if (d) *d = true;
  if (f) *f = 0;
  return codecUnimpErr;
}
// The handle is nulled, so there is no description for the caller to dispose of.
OSStatus ICMEncodedFrameGetImageDescription(ICMEncodedFrameRef, ImageDescriptionHandle* d) {
  if (d) *d = nullptr;
  return codecUnimpErr;
}
// Null data and the size of 0 below form a consistent empty range: copying that many bytes reads
// nothing.
const UInt8* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef) { return nullptr; }
ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef) { return 0; }
TimeValue64 ICMEncodedFrameGetDecodeTimeStamp(ICMEncodedFrameRef) { return 0; }
TimeValue64 ICMEncodedFrameGetDecodeDuration(ICMEncodedFrameRef) { return 0; }
TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef) { return 0; }
TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef) { return 0; }
TimeValue64 ICMEncodedFrameGetDisplayDuration(ICMEncodedFrameRef) { return 0; }
MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef) { return 0; }
// Unknown is the answer that claims no I, P or B coding for a frame that was never encoded.
ICMFrameType ICMEncodedFrameGetFrameType(ICMEncodedFrameRef) { return kICMFrameType_Unknown; }
