// CoreVideo subset: pools of '2vuy' pixel buffers.
#include "PixelBuffer.h"

#include <cstring>
#include <limits>
#include <new>

#include "Os.h"

namespace {

constexpr std::size_t kMaxDimension = 1 << 16;

// The pages are touched here, when a recording starts, rather than by its first frame.
UInt8* AllocatePixels(std::size_t bytes) {
  auto* pixels = static_cast<UInt8*>(quorvel::os::AllocateAligned(kCVPixelBufferRowAlignment, bytes));
  if (pixels != nullptr) std::memset(pixels, 0, bytes);
  return pixels;
}

// Reads a whole number from 1 to 65536 under the given key. A missing entry, a value that does not
// convert, zero or a larger number gives false and leaves *out as it was.
bool ReadSize(CFDictionaryRef attributes, const char* name, std::size_t* out) {
  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingASCII);
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(attributes, key));
  CFRelease(key);
  SInt64 value = 0;
  if (number == nullptr || !CFNumberGetValue(number, kCFNumberSInt64Type, &value) || value <= 0 ||
      static_cast<std::size_t>(value) > kMaxDimension) {
    return false;
  }
  *out = static_cast<std::size_t>(value);
  return true;
}

__CVPixelBuffer* BufferOf(CVPixelBufferRef ref) { return quorvel::cf::As<__CVPixelBuffer>(ref); }

}  // namespace

__CVPixelBufferPool::__CVPixelBufferPool() : Object(kType, quorvel::cf::DeleteAs<__CVPixelBufferPool>) {}

__CVPixelBufferPool::~__CVPixelBufferPool() {
  // Only idle memory is left to free here: each buffer handed out holds a reference to its pool,
  // so the pool cannot be destroyed before they are.
  for (UInt8* pixels : spare) quorvel::os::FreeAligned(pixels);
}

__CVPixelBuffer::__CVPixelBuffer() : Object(kType, quorvel::cf::DeleteAs<__CVPixelBuffer>) {}

__CVPixelBuffer::~__CVPixelBuffer() {
  if (pool != nullptr) {
    {
      // The guard's scope must close before the pool is released. That release may drop the last
      // reference and destroy the pool together with this mutex, and the pixels must already be in
      // the spare list for the pool to free them.
      std::lock_guard<std::mutex> guard(pool->lock);
      pool->spare.push_back(pixels);
    }
    quorvel::cf::Release(pool);
  } else {
    quorvel::os::FreeAligned(pixels);
  }
}

namespace quorvel::cv {

// Two pixels take 4 bytes. Width 1920 gives 960 + 1 = 961 pairs, 3844 bytes, which rounds up to
// 3904 with 64-byte alignment; width 5 gives 3 + 1 = 4 pairs, 16 bytes, rounded up to 64.
std::size_t RowBytesFor(std::size_t width) {
  std::size_t pairs = (width + 1) / 2 + 1;
  std::size_t bytes = pairs * 4;
  return (bytes + kCVPixelBufferRowAlignment - 1) / kCVPixelBufferRowAlignment * kCVPixelBufferRowAlignment;
}

__CVPixelBufferPool* MakePool(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
  auto* pool = new (std::nothrow) __CVPixelBufferPool();
  if (pool == nullptr) return nullptr;
  pool->width = width;
  pool->height = height;
  // The row size and buffer size are fixed here, so every block in the spare list fits any later
  // buffer of this pool.
  pool->bytesPerRow = RowBytesFor(width);
  pool->bytesPerBuffer = pool->bytesPerRow * height;
  return pool;
}

}  // namespace quorvel::cv

CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef, CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut) {
  if (poolOut == nullptr) return kCVReturnInvalidArgument;
  *poolOut = nullptr;
  if (pixelBufferAttributes == nullptr) return kCVReturnInvalidArgument;
  std::size_t width = 0;
  std::size_t height = 0;
  if (!ReadSize(pixelBufferAttributes, "Width", &width) || !ReadSize(pixelBufferAttributes, "Height", &height)) {
    return kCVReturnInvalidSize;
  }
  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "PixelFormatType", kCFStringEncodingASCII);
  auto format = static_cast<CFNumberRef>(CFDictionaryGetValue(pixelBufferAttributes, key));
  // The key was created here and is released here; the number was only looked up, so it still
  // belongs to the dictionary and is not released.
  CFRelease(key);
  SInt64 formatValue = 0;
  if (format == nullptr || !CFNumberGetValue(format, kCFNumberSInt64Type, &formatValue) ||
      static_cast<OSType>(formatValue) != k2vuyPixelFormat || formatValue < 0) {
    return kCVReturnInvalidPixelFormat;
  }
  __CVPixelBufferPool* pool = quorvel::cv::MakePool(width, height);
  if (pool == nullptr) return kCVReturnPoolAllocationFailed;
  *poolOut = pool;
  return kCVReturnSuccess;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
  if (quorvel::cf::As<__CVPixelBufferPool>(pool) != nullptr) quorvel::cf::Release(pool);
}

// Takes the most recently returned block, or allocates one when none is spare. Only new blocks are
// zeroed: a reused one still holds the pixels of its earlier frame, so callers must write the
// whole picture.
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef, CVPixelBufferPoolRef poolRef,
                                            CVPixelBufferRef* pixelBufferOut) {
  if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  auto* pool = quorvel::cf::As<__CVPixelBufferPool>(poolRef);
  if (pool == nullptr) return kCVReturnInvalidArgument;
  UInt8* pixels = nullptr;
  {
    // The lock covers the list alone, so allocating and clearing a large block does not hold up
    // other threads returning theirs.
    std::lock_guard<std::mutex> guard(pool->lock);
    if (!pool->spare.empty()) {
      pixels = pool->spare.back();
      pool->spare.pop_back();
    }
  }
  if (pixels == nullptr) pixels = AllocatePixels(pool->bytesPerBuffer);
  if (pixels == nullptr) return kCVReturnAllocationFailed;
  auto* buffer = new (std::nothrow) __CVPixelBuffer();
  if (buffer == nullptr) {
    quorvel::os::FreeAligned(pixels);
    return kCVReturnAllocationFailed;
  }
  buffer->pixels = pixels;
  buffer->pool = pool;
  // The buffer's own reference, dropped in its destructor. It lets the caller release the pool
  // while buffers are still in use.
  quorvel::cf::Retain(pool);
  *pixelBufferOut = buffer;
  return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (BufferOf(buffer) != nullptr) quorvel::cf::Retain(buffer);
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (BufferOf(buffer) != nullptr) quorvel::cf::Release(buffer);
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef ref, CVOptionFlags) {
  __CVPixelBuffer* buffer = BufferOf(ref);
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  // Locks are counted, so each one needs its own unlock.
  buffer->lockCount.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef ref, CVOptionFlags) {
  __CVPixelBuffer* buffer = BufferOf(ref);
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  int count = buffer->lockCount.load();
  // A failed exchange reloads count, and the loop tries again until it succeeds or finds 0. After
  // success count keeps the value from before the decrement: with one lock it is 1, 0 is stored
  // and the call succeeds; a further unlock reads 0, stores nothing and returns an error.
  while (count > 0 && !buffer->lockCount.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? kCVReturnSuccess : kCVReturnInvalidArgument;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef ref) {
  __CVPixelBuffer* buffer = BufferOf(ref);
  // The address is given out only while at least one lock is held.
  if (buffer == nullptr || buffer->lockCount.load() == 0) return nullptr;
  return buffer->pixels;
}

std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef ref) {
  __CVPixelBuffer* buffer = BufferOf(ref);
  // Sizes are kept in the pool alone, which the buffer's reference keeps alive.
  return buffer == nullptr ? 0 : buffer->pool->bytesPerRow;
}

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef ref) {
  __CVPixelBuffer* buffer = BufferOf(ref);
  return buffer == nullptr ? 0 : buffer->pool->width;
}

std::size_t CVPixelBufferGetHeight(CVPixelBufferRef ref) {
  __CVPixelBuffer* buffer = BufferOf(ref);
  return buffer == nullptr ? 0 : buffer->pool->height;
}

// The format is a constant because pool creation refuses any other.
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef ref) { return BufferOf(ref) == nullptr ? 0 : k2vuyPixelFormat; }
