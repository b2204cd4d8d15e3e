// Common header of every reference-counted object of the media layer's CF subset: CF
// dictionaries, numbers, strings and Booleans, CoreVideo pixel buffers and pools, and the
// compression objects (options, multi-pass storage, sessions). CFRetain and CFRelease work
// on all of them through this header.
#pragma once

#include <atomic>

#include "platform/MacTypes.h"

namespace quorvel::cf {

enum class TypeID : UInt32 {
  Dictionary = 1,
  Number,
  String,
  Boolean,
  PixelBuffer,
  PixelBufferPool,
  SessionOptions,
  MultiPassStorage,
  CompressionSession,
};

struct Object {
  using Destroy = void (*)(Object*);

  constexpr Object(TypeID t, Destroy d, long initialCount = 1) : refs(initialCount), type(t), destroy(d) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // An object whose count is kImmortal is never freed (the Booleans).
  static constexpr long kImmortal = -1;

  std::atomic<long> refs;
  TypeID type;
  Destroy destroy;
};

// Adds one reference; returns object.
const void* Retain(const void* object);
// Drops one reference and frees the object when it was the last one.
void Release(const void* object);

// The object behind ref when it is of type T::kType, else null.
template <typename T>
T* As(const void* ref) {
  auto* object = static_cast<Object*>(const_cast<void*>(ref));
  if (object == nullptr || object->type != T::kType) return nullptr;
  return static_cast<T*>(object);
}

// Frees an object made with new T (its destroy function).
template <typename T>
void DeleteAs(Object* object) {
  delete static_cast<T*>(object);
}

}  // namespace quorvel::cf
