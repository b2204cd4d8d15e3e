// CoreVideo pixel buffers and pools: '2vuy' frames with 64-byte aligned rows.
#pragma once

#include <mutex>
#include <vector>

#include "CFObject.h"
#include "platform/CoreFoundation.h"

struct __CVPixelBufferPool : quorvel::cf::Object {
  static constexpr quorvel::cf::TypeID kType = quorvel::cf::TypeID::PixelBufferPool;
  __CVPixelBufferPool();
  ~__CVPixelBufferPool();

  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t bytesPerRow = 0;
  std::size_t bytesPerBuffer = 0;
  // Pixel memory of released buffers, handed out again before anything new is allocated.
  std::mutex lock;
  std::vector<UInt8*> spare;
};

struct __CVPixelBuffer : quorvel::cf::Object {
  static constexpr quorvel::cf::TypeID kType = quorvel::cf::TypeID::PixelBuffer;
  __CVPixelBuffer();
  ~__CVPixelBuffer();

  __CVPixelBufferPool* pool = nullptr;  // retained: the memory goes back to it
  UInt8* pixels = nullptr;
  std::atomic<int> lockCount{0};
};

namespace quorvel::cv {

// Bytes per row of a '2vuy' buffer width pixels wide: the even width plus one more pixel
// pair (the frame conversion writes a whole pair at the end of an odd row), rounded up to
// kCVPixelBufferRowAlignment.
std::size_t RowBytesFor(std::size_t width);

// Makes a pool of width x height '2vuy' buffers; null when the size is 0 or too large.
__CVPixelBufferPool* MakePool(std::size_t width, std::size_t height);

}  // namespace quorvel::cv
