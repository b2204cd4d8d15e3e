// Compression options from one choice of settings.
#include "ui/CompressionChoice.h"

namespace quorvel::ui {
namespace {

// Turns a choice into session options through a fixed run of setter calls, each checked before the
// next. BuildCompressionOptions creates the options, leaves the rate to SetDataRate and, for
// multi-pass, calls the attach function it was handed, for which AttachTemporaryMultiPassStorage
// has the right signature. The options are reachable by the caller from creation on, even after a
// failure, while a storage reference is released here.
OSStatus SetInt32Property(ICMCompressionSessionOptionsRef options, ComponentPropertyID id, SInt32 value) {
  return ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id,
                                                 sizeof value, &value);
}

// None still writes the property, as an average of 0. Limits passes an array of records, so its
// size depends on their count.
OSStatus SetDataRate(ICMCompressionSessionOptionsRef options, const CompressionChoice& choice) {
  switch (choice.dataRate) {
    case CompressionChoice::DataRate::None:
      return SetInt32Property(options, kICMCompressionSessionOptionsPropertyID_AverageDataRate, 0);
    case CompressionChoice::DataRate::Average:
      return SetInt32Property(options, kICMCompressionSessionOptionsPropertyID_AverageDataRate,
                              choice.averageBytesPerSecond);
    case CompressionChoice::DataRate::Limits:
      break;
  }
  // Any count other than 2 sends one record, so a count left at 0 sends the first record as it
  // stands.
  const int count = choice.limitCount == 2 ? 2 : 1;
  return ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                 kICMCompressionSessionOptionsPropertyID_DataRateLimits,
                                                 count * sizeof(ICMDataRateLimit), choice.limits);
}

}  // namespace

// A choice of multiPass with a null attach is not an error: the options come back without storage
// and with noErr.
OSStatus BuildCompressionOptions(const CompressionChoice& choice, AttachMultiPassStorage attach,
                                 ICMCompressionSessionOptionsRef* options) {
  OSStatus err = ICMCompressionSessionOptionsCreate(nullptr, options);
  if (err != noErr) return err;
  ICMCompressionSessionOptionsRef o = *options;
  if ((err = ICMCompressionSessionOptionsSetAllowTemporalCompression(o, true)) != noErr) return err;
  if ((err = ICMCompressionSessionOptionsSetAllowFrameReordering(o, choice.frameReordering)) != noErr) return err;
  if ((err = ICMCompressionSessionOptionsSetMaxKeyFrameInterval(o, choice.keyFrameInterval)) != noErr) return err;
  if ((err = ICMCompressionSessionOptionsSetDurationsNeeded(o, true)) != noErr) return err;
  if ((err = ICMCompressionSessionOptionsSetAllowFrameTimeChanges(o, true)) != noErr) return err;
  if ((err = SetDataRate(o, choice)) != noErr) return err;
  if ((err = SetInt32Property(o, kICMCompressionSessionOptionsPropertyID_Quality, choice.quality)) != noErr) {
    return err;
  }
  if ((err = SetInt32Property(o, kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, choice.frameRate)) !=
      noErr) {
    return err;
  }
  if (choice.multiPass && attach != nullptr) {
    // Starts null so that the release below is skipped when attach gives nothing. A failed attach
    // is still returned, with the other settings already made.
    ICMMultiPassStorageRef storage = nullptr;
    err = attach(o, &storage);
    // The options hold their own reference to the storage.
    if (storage != nullptr) ICMMultiPassStorageRelease(storage);
  }
  return err;
}

// On success the caller owns the reference in *storage and must release it.
OSStatus AttachTemporaryMultiPassStorage(ICMCompressionSessionOptionsRef options, ICMMultiPassStorageRef* storage) {
  *storage = nullptr;
  // The new storage stays in a local until it is attached, so *storage is null on every failure.
  ICMMultiPassStorageRef local = nullptr;
  OSStatus err = ICMMultiPassStorageCreateWithTemporaryFile(kCFAllocatorDefault, nullptr, nullptr, 0, &local);
  if (err == noErr) {
    err = ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                  kICMCompressionSessionOptionsPropertyID_MultiPassStorage,
                                                  sizeof local, &local);
  }
  // Both failures end here: a failed creation may leave nothing to release, while a refused
  // property leaves a reference that would leak.
  if (err != noErr) {
    if (local != nullptr) ICMMultiPassStorageRelease(local);
    return err;
  }
  *storage = local;
  return noErr;
}

}  // namespace quorvel::ui
