// Compression session options and their properties of class 'icso'.
#include "SessionOptions.h"

#include <cstring>
#include <new>

#include "MultiPassStorage.h"

using quorvel::codec::OptionValues;

namespace {

// Implements compression session options as a reference-counted object behind an opaque reference.
// Each call first turns the reference into the object through OptionsOf; a null result ends in
// paramErr, a neutral value or no action. Booleans and the key frame interval have their own
// setters and getters, the rest goes through SetProperty and GetProperty, which copy raw bytes
// with ReadValue and WriteValue. Plain values live in `values`, while the multi-pass storage is a
// counted reference owned by the object until it is replaced or the object is destroyed. No lock
// is taken here.
OpaqueICMCompressionSessionOptions* OptionsOf(ICMCompressionSessionOptionsRef ref) {
  return quorvel::cf::As<OpaqueICMCompressionSessionOptions>(ref);
}

// The size must match exactly and is checked before the address, so a wrong size with a null
// address reports the size error. On failure *out is untouched, which lets callers pass a live
// field directly.
template <typename T>
OSStatus ReadValue(ByteCount size, ConstComponentValuePtr address, T* out) {
  if (size != sizeof(T)) return kQTPropertyBadValueSizeErr;
  if (address == nullptr) return paramErr;
  std::memcpy(out, address, sizeof(T));
  return noErr;
}

// Unlike ReadValue, this accepts a buffer larger than the value: a 4-byte value fits a capacity of
// 8 and *sizeUsed becomes 4. A short buffer is refused, not filled in part, and *sizeUsed is
// written only on success.
OSStatus WriteValue(const void* value, ByteCount valueSize, ByteCount capacity, ComponentValuePtr address,
                    ByteCount* sizeUsed) {
  if (capacity < valueSize) return kQTPropertyBadValueSizeErr;
  // An empty value needs no buffer, so a null address passes when there is nothing to copy.
  if (address == nullptr && valueSize > 0) return paramErr;
  if (valueSize > 0) std::memcpy(address, value, valueSize);
  if (sizeUsed != nullptr) *sizeUsed = valueSize;
  return noErr;
}

}  // namespace

OpaqueICMCompressionSessionOptions::OpaqueICMCompressionSessionOptions()
    : Object(kType, quorvel::cf::DeleteAs<OpaqueICMCompressionSessionOptions>) {}

// The storage is still null if none was ever set, so the release call has to accept null.
OpaqueICMCompressionSessionOptions::~OpaqueICMCompressionSessionOptions() { ICMMultiPassStorageRelease(storage); }

// The allocator argument is ignored. The nothrow form turns a failed allocation into memFullErr
// with *options null, so no bad_alloc leaves this function.
OSStatus ICMCompressionSessionOptionsCreate(CFAllocatorRef, ICMCompressionSessionOptionsRef* options) {
  if (options == nullptr) return paramErr;
  *options = new (std::nothrow) OpaqueICMCompressionSessionOptions();
  return *options == nullptr ? memFullErr : noErr;
}

// The argument comes back unchanged even when OptionsOf rejects it; only the count is skipped
// then.
ICMCompressionSessionOptionsRef ICMCompressionSessionOptionsRetain(ICMCompressionSessionOptionsRef options) {
  if (OptionsOf(options) != nullptr) quorvel::cf::Retain(options);
  return options;
}

void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options) {
  if (OptionsOf(options) != nullptr) quorvel::cf::Release(options);
}

// Defines a setter and getter pair for one bool of OptionValues. The setter reduces any nonzero
// Boolean to true, so 2 reads back as 1. The getter cannot report an error: a rejected reference
// reads as false, like an option that is off.
#define QUORVEL_BOOLEAN_OPTION(Name, field)                                                                \
  OSStatus ICMCompressionSessionOptionsSet##Name(ICMCompressionSessionOptionsRef options, Boolean value) { \
    auto* o = OptionsOf(options);                                                                          \
    if (o == nullptr) return paramErr;                                                                     \
    o->values.field = value != 0;                                                                          \
    return noErr;                                                                                          \
  }                                                                                                        \
  Boolean ICMCompressionSessionOptionsGet##Name(ICMCompressionSessionOptionsRef options) {                 \
    auto* o = OptionsOf(options);                                                                          \
    return o != nullptr && o->values.field;                                                                \
  }

// The first argument becomes part of the public function names, the second must be a bool field of
// OptionValues.
QUORVEL_BOOLEAN_OPTION(AllowTemporalCompression, allowTemporalCompression)
QUORVEL_BOOLEAN_OPTION(AllowFrameReordering, allowFrameReordering)
QUORVEL_BOOLEAN_OPTION(DurationsNeeded, durationsNeeded)
QUORVEL_BOOLEAN_OPTION(AllowFrameTimeChanges, allowFrameTimeChanges)
#undef QUORVEL_BOOLEAN_OPTION

// Stored as given; the session reads 0 or less as "the compressor chooses".
OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options, SInt32 interval) {
  auto* o = OptionsOf(options);
  if (o == nullptr) return paramErr;
  o->values.maxKeyFrameInterval = interval;
  return noErr;
}

// 0 is both the default interval and the answer for a rejected reference.
SInt32 ICMCompressionSessionOptionsGetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options) {
  auto* o = OptionsOf(options);
  return o == nullptr ? 0 : o->values.maxKeyFrameInterval;
}

// Values are stored as given: rates that cannot be honoured (zero or negative) mean "no
// target" to the session, which documents its reading of each value.
OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass, ComponentPropertyID inPropID,
                                                 ByteCount inPropValueSize, ConstComponentValuePtr inPropValueAddress) {
  auto* o = OptionsOf(options);
  if (o == nullptr) return paramErr;
  if (inPropClass != kQTPropertyClass_ICMCompressionSessionOptions) return kQTPropertyNotSupportedErr;
  OptionValues& v = o->values;
  switch (inPropID) {
    case kICMCompressionSessionOptionsPropertyID_AverageDataRate: {
      // Reads straight into the field: a refused value leaves the earlier rate and its flag as
      // they were.
      OSStatus err = ReadValue(inPropValueSize, inPropValueAddress, &v.averageDataRate);
      if (err == noErr) v.averageDataRateSet = true;
      return err;
    }
    case kICMCompressionSessionOptionsPropertyID_Quality:
      return ReadValue(inPropValueSize, inPropValueAddress, &v.quality);
    case kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate:
      return ReadValue(inPropValueSize, inPropValueAddress, &v.expectedFrameRate);
    case kICMCompressionSessionOptionsPropertyID_DataRateLimits: {
      // Only one or two whole entries are accepted. Zero bytes are refused too, so this property
      // replaces limits but does not clear them.
      if (inPropValueSize != sizeof(ICMDataRateLimit) && inPropValueSize != 2 * sizeof(ICMDataRateLimit)) {
        return kQTPropertyBadValueSizeErr;
      }
      if (inPropValueAddress == nullptr) return paramErr;
      v.limitCount = static_cast<int>(inPropValueSize / sizeof(ICMDataRateLimit));
      // Clears both entries first, so that setting one limit after two leaves no stale second one.
      // The copy relies on the array having room for two entries.
      v.limits = {};
      std::memcpy(v.limits.data(), inPropValueAddress, inPropValueSize);
      return noErr;
    }
    case kICMCompressionSessionOptionsPropertyID_MultiPassStorage: {
      // Read into a local first, so that a value refused below leaves the current storage in
      // place.
      ICMMultiPassStorageRef storage = nullptr;
      OSStatus err = ReadValue(inPropValueSize, inPropValueAddress, &storage);
      if (err != noErr) return err;
      // A null storage is valid and detaches the current one.
      if (storage != nullptr && quorvel::cf::As<OpaqueICMMultiPassStorage>(storage) == nullptr) return paramErr;
      // Retain comes before release because both may be the same object: a count of 1 goes to 2
      // and back to 1, where the other order would drop it to 0 and destroy it.
      ICMMultiPassStorageRetain(storage);
      ICMMultiPassStorageRelease(o->storage);
      o->storage = storage;
      return noErr;
    }
    default:
      return kQTPropertyNotSupportedErr;
  }
}

// The storage reference is returned without an extra retain: it stays valid while the
// options hold it.
OSStatus ICMCompressionSessionOptionsGetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass, ComponentPropertyID inPropID,
                                                 ByteCount inPropValueSize, ComponentValuePtr outPropValueAddress,
                                                 ByteCount* outPropValueSizeUsed) {
  auto* o = OptionsOf(options);
  if (o == nullptr) return paramErr;
  if (inPropClass != kQTPropertyClass_ICMCompressionSessionOptions) return kQTPropertyNotSupportedErr;
  const OptionValues& v = o->values;
  switch (inPropID) {
    case kICMCompressionSessionOptionsPropertyID_AverageDataRate: {
      // Never set: the default (0, quality decides) is written, and the size used is 0, as
      // for unset limits, so that "not set" and "set to 0" stay apart.
      OSStatus err = WriteValue(&v.averageDataRate, sizeof v.averageDataRate, inPropValueSize, outPropValueAddress,
                                outPropValueSizeUsed);
      // WriteValue has just stored the full size, so this must come after it. A caller that passes
      // no size pointer sees only the 0 rate.
      if (err == noErr && !v.averageDataRateSet && outPropValueSizeUsed != nullptr) *outPropValueSizeUsed = 0;
      return err;
    }
    case kICMCompressionSessionOptionsPropertyID_Quality:
      return WriteValue(&v.quality, sizeof v.quality, inPropValueSize, outPropValueAddress, outPropValueSizeUsed);
    case kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate:
      return WriteValue(&v.expectedFrameRate, sizeof v.expectedFrameRate, inPropValueSize, outPropValueAddress,
                        outPropValueSizeUsed);
    case kICMCompressionSessionOptionsPropertyID_DataRateLimits:
      // With no limits set this is a zero-byte write: it succeeds even without a buffer and
      // reports a size of 0.
      return WriteValue(v.limits.data(), static_cast<ByteCount>(v.limitCount) * sizeof(ICMDataRateLimit),
                        inPropValueSize, outPropValueAddress, outPropValueSizeUsed);
    case kICMCompressionSessionOptionsPropertyID_MultiPassStorage:
      // Copies the reference itself. When no storage is set, a null is written at full size, so
      // the caller tests the value and not the size.
      return WriteValue(&o->storage, sizeof o->storage, inPropValueSize, outPropValueAddress, outPropValueSizeUsed);
    default:
      return kQTPropertyNotSupportedErr;
  }
}
