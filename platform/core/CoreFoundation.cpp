// The CF subset: reference counting, mutable dictionaries, numbers, strings and Booleans.
#include "platform/CoreFoundation.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "CFObject.h"

using quorvel::cf::Object;
using quorvel::cf::TypeID;

// Provides CF values as reference-counted structs that derive from Object, so one Retain and
// Release pair serves them all. The create functions hand out an object with a count of one, owned
// by the caller, and Release calls the struct's own destroy function when the last reference goes.
// The typed getters check the type tag through As first, so null or an object of another type
// gives null, zero or false. A dictionary holds references on its keys and values, while the
// getters lend pointers without adding one.
struct __CFNumber : Object {
  static constexpr TypeID kType = TypeID::Number;
  __CFNumber() : Object(kType, quorvel::cf::DeleteAs<__CFNumber>) {}
  bool isFloat = false;
  SInt64 integer = 0;
  double real = 0;
};

struct __CFString : Object {
  static constexpr TypeID kType = TypeID::String;
  __CFString() : Object(kType, quorvel::cf::DeleteAs<__CFString>) {}
  std::string text;
};

struct __CFBoolean : Object {
  static constexpr TypeID kType = TypeID::Boolean;
  // The null destroy function is never reached, because Release returns early on an immortal
  // count.
  constexpr explicit __CFBoolean(bool v) : Object(kType, nullptr, kImmortal), value(v) {}
  bool value;
};

struct __CFDictionary : Object {
  static constexpr TypeID kType = TypeID::Dictionary;
  __CFDictionary() : Object(kType, Destroy) {}
  // Few entries: a vector searched in order is the cheapest map.
  std::vector<std::pair<const void*, const void*>> entries;

  // The entries are raw pointers, so the references taken in CFDictionarySetValue must be dropped
  // here before the vector goes; a plain delete would leak them.
  static void Destroy(Object* object) {
    auto* dict = static_cast<__CFDictionary*>(object);
    for (auto& [key, value] : dict->entries) {
      quorvel::cf::Release(key);
      quorvel::cf::Release(value);
    }
    delete dict;
  }
};

namespace quorvel::cf {

const void* Retain(const void* ref) {
  auto* object = static_cast<Object*>(const_cast<void*>(ref));
  if (object != nullptr && object->refs.load(std::memory_order_relaxed) != Object::kImmortal) {
    // Relaxed order is enough, since the caller already holds a reference that keeps the object
    // alive.
    object->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return ref;
}

void Release(const void* ref) {
  auto* object = static_cast<Object*>(const_cast<void*>(ref));
  if (object == nullptr || object->refs.load(std::memory_order_relaxed) == Object::kImmortal) return;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes the writes of other threads that released earlier visible to
  // the one that destroys.
  if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) object->destroy(object);
}

}  // namespace quorvel::cf

namespace {

// Initialized at compile time, so the Booleans are usable from other files' static initializers.
constinit __CFBoolean gTrue{true};
constinit __CFBoolean gFalse{false};

// Keys compare by value when both are strings or both are numbers, else by identity.
bool SameKey(const void* a, const void* b) {
  if (a == b) return true;
  if (auto* sa = quorvel::cf::As<__CFString>(a)) {
    auto* sb = quorvel::cf::As<__CFString>(b);
    return sb != nullptr && sa->text == sb->text;
  }
  if (auto* na = quorvel::cf::As<__CFNumber>(a)) {
    auto* nb = quorvel::cf::As<__CFNumber>(b);
    if (nb == nullptr) return false;
    // Two integers compare exactly; once either is real, both compare as doubles, so 2 and 2.0 are
    // the same key. A NaN key matches only by being the same object.
    if (!na->isFloat && !nb->isFloat) return na->integer == nb->integer;
    double x = na->isFloat ? na->real : static_cast<double>(na->integer);
    double y = nb->isFloat ? nb->real : static_cast<double>(nb->integer);
    return x == y;
  }
  return false;
}

template <typename T>
bool StoreInteger(SInt64 v, void* out) {
  // Refuses a value the type cannot hold instead of wrapping it: 200 as SInt8 returns false and
  // leaves the output untouched.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  T t = static_cast<T>(v);
  std::memcpy(out, &t, sizeof t);
  return true;
}

template <typename T>
bool StoreFromReal(double v, void* out) {
  // The upper bound is written as minus the minimum because that power of two is exact in a
  // double, while the SInt64 maximum would round up to 2^63 and let 2^63 itself through. For SInt8
  // the accepted range is -128 up to but not including 128. Out-of-range casts from double are
  // undefined, so this test must precede the cast.
  if (!std::isfinite(v) || v < static_cast<double>(std::numeric_limits<T>::min()) ||
      v >= -static_cast<double>(std::numeric_limits<T>::min())) {
    return false;
  }
  T t = static_cast<T>(v);
  std::memcpy(out, &t, sizeof t);
  return true;
}

}  // namespace

// The contents of these two tables are not read here: CFDictionaryCreateMutable ignores its
// callback arguments, and every dictionary retains and compares in the same way.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};
const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

CFTypeRef CFRetain(CFTypeRef object) { return quorvel::cf::Retain(object); }

void CFRelease(CFTypeRef object) { quorvel::cf::Release(object); }

CFIndex CFGetRetainCount(CFTypeRef ref) {
  auto* object = static_cast<const Object*>(ref);
  if (object == nullptr) return 0;
  long count = object->refs.load(std::memory_order_relaxed);
  // Immortal objects store -1, which is reported as the largest count.
  return count == Object::kImmortal ? std::numeric_limits<CFIndex>::max() : count;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  auto* dict = new (std::nothrow) __CFDictionary();
  // The capacity is only a hint for the first allocation; the dictionary grows past it.
  if (dict != nullptr && capacity > 0) dict->entries.reserve(static_cast<std::size_t>(capacity));
  return dict;
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  if (quorvel::cf::As<__CFDictionary>(dict) == nullptr || key == nullptr) return;
  // Retained before the old value is released: when both are the same object, the reverse order
  // could free it in between.
  quorvel::cf::Retain(value);
  for (auto& entry : dict->entries) {
    if (SameKey(entry.first, key)) {
      // The key already stored stays, and the equal key passed in is not retained.
      quorvel::cf::Release(entry.second);
      entry.second = value;
      return;
    }
  }
  dict->entries.emplace_back(quorvel::cf::Retain(key), value);
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  auto* d = quorvel::cf::As<__CFDictionary>(dict);
  if (d == nullptr || key == nullptr) return nullptr;
  for (const auto& entry : d->entries) {
    // The pointer is borrowed: it stays valid while the dictionary holds the entry, and a caller
    // that keeps it longer must retain it. A stored null value looks the same as a missing key.
    if (SameKey(entry.first, key)) return entry.second;
  }
  return nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  auto* d = quorvel::cf::As<__CFDictionary>(dict);
  return d == nullptr ? 0 : static_cast<CFIndex>(d->entries.size());
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  auto* number = new (std::nothrow) __CFNumber();
  if (number == nullptr) return nullptr;
  // The type of the sample sets how many bytes are read, and memcpy lets valuePtr be unaligned.
  // Integers are then widened to SInt64, so the original width is not kept.
  auto load = [valuePtr](auto sample) {
    std::memcpy(&sample, valuePtr, sizeof sample);
    return sample;
  };
  switch (type) {
    case kCFNumberSInt8Type:
      number->integer = load(SInt8{});
      break;
    case kCFNumberSInt16Type:
      number->integer = load(SInt16{});
      break;
    case kCFNumberSInt32Type:
      number->integer = load(SInt32{});
      break;
    case kCFNumberSInt64Type:
      number->integer = load(SInt64{});
      break;
    case kCFNumberIntType:
      number->integer = load(int{});
      break;
    case kCFNumberLongType:
      number->integer = load(long{});
      break;
    case kCFNumberFloat32Type:
      number->isFloat = true;
      number->real = load(Float32{});
      break;
    case kCFNumberFloat64Type:
      number->isFloat = true;
      number->real = load(double{});
      break;
    default:
      // Nobody else has seen the object yet, so it is deleted directly.
      delete number;
      return nullptr;
  }
  return number;
}

// Converts between the stored kind and the requested one, and returns false without writing when
// the value does not fit.
Boolean CFNumberGetValue(CFNumberRef ref, CFNumberType type, void* valuePtr) {
  auto* number = quorvel::cf::As<__CFNumber>(ref);
  if (number == nullptr || valuePtr == nullptr) return false;
  if (type == kCFNumberFloat32Type || type == kCFNumberFloat64Type) {
    double v = number->isFloat ? number->real : static_cast<double>(number->integer);
    if (type == kCFNumberFloat64Type) {
      std::memcpy(valuePtr, &v, sizeof v);
      return true;
    }
    // Only range is checked, not precision: the integer 16777217 succeeds and comes out as
    // 16777216. Infinities and NaN pass through.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<Float32>::max()) return false;
    Float32 f = static_cast<Float32>(v);
    std::memcpy(valuePtr, &f, sizeof f);
    return true;
  }
  if (number->isFloat) {
    // Drops the fraction toward zero before the range test, so 2.9 gives 2, and 127.9 still fits
    // SInt8 as 127.
    double v = std::trunc(number->real);
    switch (type) {
      case kCFNumberSInt8Type:
        return StoreFromReal<SInt8>(v, valuePtr);
      case kCFNumberSInt16Type:
        return StoreFromReal<SInt16>(v, valuePtr);
      case kCFNumberSInt32Type:
        return StoreFromReal<SInt32>(v, valuePtr);
      case kCFNumberSInt64Type:
        return StoreFromReal<SInt64>(v, valuePtr);
      case kCFNumberIntType:
        return StoreFromReal<int>(v, valuePtr);
      case kCFNumberLongType:
        return StoreFromReal<long>(v, valuePtr);
      default:
        return false;
    }
  }
  switch (type) {
    case kCFNumberSInt8Type:
      return StoreInteger<SInt8>(number->integer, valuePtr);
    case kCFNumberSInt16Type:
      return StoreInteger<SInt16>(number->integer, valuePtr);
    case kCFNumberSInt32Type:
      return StoreInteger<SInt32>(number->integer, valuePtr);
    case kCFNumberSInt64Type:
      return StoreInteger<SInt64>(number->integer, valuePtr);
    case kCFNumberIntType:
      return StoreInteger<int>(number->integer, valuePtr);
    case kCFNumberLongType:
      return StoreInteger<long>(number->integer, valuePtr);
    default:
      return false;
  }
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  if (encoding == kCFStringEncodingASCII) {
    // Any byte with the top bit set is not ASCII, so the whole string is refused.
    for (const char* p = cStr; *p != '\0'; ++p) {
      if (static_cast<unsigned char>(*p) >= 0x80) return nullptr;
    }
  } else if (encoding != kCFStringEncodingUTF8) {
    return nullptr;
  }
  auto* string = new (std::nothrow) __CFString();
  if (string == nullptr) return nullptr;
  // Copies the text, so the caller may free cStr afterwards.
  string->text = cStr;
  return string;
}

const char* CFStringGetCStringPtr(CFStringRef ref, CFStringEncoding encoding) {
  auto* string = quorvel::cf::As<__CFString>(ref);
  if (string == nullptr) return nullptr;
  if (encoding == kCFStringEncodingASCII) {
    // Text created as UTF-8 can be read as ASCII only when it has no byte above 127.
    for (unsigned char c : string->text) {
      if (c >= 0x80) return nullptr;
    }
  } else if (encoding != kCFStringEncodingUTF8) {
    return nullptr;
  }
  // The pointer belongs to the string object and is valid only as long as that object lives.
  return string->text.c_str();
}

Boolean CFBooleanGetValue(CFBooleanRef ref) {
  auto* boolean = quorvel::cf::As<__CFBoolean>(ref);
  return boolean != nullptr && boolean->value;
}
