// Compression options from the host's parameters.
#include "settings/CodecParams.h"

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"

namespace quorvel {

namespace {

// Turns the host's plain numbers into one options object, kept in libraryState.sessionOptions
// until a session is created from it. SetCodecParams drops the old object, then BuildOptions
// creates a new one and sets its properties one after another, stopping at the first failure. The
// data rate takes one of three forms, and multi-pass storage is attached last. Session creation
// releases the options whether it succeeds or not, so each new session needs fresh ones.
constexpr Float32 kOneSecond = 1.0f;

// Rates arrive in units of 1024 bytes per second; the product wraps like any 32-bit one.
SInt32 BytesPerSecond(int kilobytesPerSecond) {
  // Shifting as unsigned keeps the wrap well defined: 500 gives 512000, while 2097152 gives 2^31,
  // which comes out negative as an SInt32.
  return static_cast<SInt32>(static_cast<UInt32>(kilobytesPerSecond) << 10);
}

OSStatus SetInt32Property(ICMCompressionSessionOptionsRef options, ComponentPropertyID id, SInt32 value) {
  return ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id,
                                                 sizeof value, &value);
}

// Average rate, hard limits or neither, by dataRateMode (compared as a signed number).
OSStatus SetDataRate(ICMCompressionSessionOptionsRef options, int dataRateMode, int averageDataRate, int limitRate1,
                     int limitRate2) {
  // Mode 0 writes an average of 0 and ignores all three rate arguments.
  if (dataRateMode == 0) {
    return SetInt32Property(options, kICMCompressionSessionOptionsPropertyID_AverageDataRate, 0);
  }
  if (dataRateMode == 1 || dataRateMode < 0) {
    return SetInt32Property(options, kICMCompressionSessionOptionsPropertyID_AverageDataRate,
                            BytesPerSecond(averageDataRate));
  }
  // Modes from 2 up set hard limits. A nonzero limitRate1 gives two limits over the same
  // one-second window, so the smaller one governs: 200 and 300 become 204800 and 307200 bytes, and
  // 204800 binds.
  ICMDataRateLimit limits[2];
  ByteCount size = 0;
  if (limitRate1 != 0) {
    limits[0] = {BytesPerSecond(limitRate1), kOneSecond};
    limits[1] = {BytesPerSecond(limitRate2), kOneSecond};
    size = 2 * sizeof(ICMDataRateLimit);
  } else {
    // Only the first entry is filled here, so size must cover just that one; limits[1] is still
    // uninitialised.
    limits[0] = {BytesPerSecond(limitRate2), kOneSecond};
    size = sizeof(ICMDataRateLimit);
  }
  return ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                 kICMCompressionSessionOptionsPropertyID_DataRateLimits, size, limits);
}

// Fills *options as soon as the object exists, so a later failure returns an error with a partly
// set object still in *options. The caller owns it in both cases and must release it.
OSStatus BuildOptions(ICMCompressionSessionOptionsRef* options, int frameRate, int keyFrameInterval,
                      int averageDataRate, int multiPass, int quality, int dataRateMode, int limitRate1,
                      int limitRate2) {
  OSStatus err = ICMCompressionSessionOptionsCreate(nullptr, options);
  if (err != noErr) return err;
  ICMCompressionSessionOptionsRef o = *options;
  if ((err = ICMCompressionSessionOptionsSetAllowTemporalCompression(o, true)) != noErr) return err;
  if ((err = ICMCompressionSessionOptionsSetAllowFrameReordering(o, true)) != noErr) return err;
  if ((err = ICMCompressionSessionOptionsSetMaxKeyFrameInterval(o, keyFrameInterval)) != noErr) return err;
  if ((err = ICMCompressionSessionOptionsSetDurationsNeeded(o, true)) != noErr) return err;
  if ((err = ICMCompressionSessionOptionsSetAllowFrameTimeChanges(o, true)) != noErr) return err;
  if ((err = SetDataRate(o, dataRateMode, averageDataRate, limitRate1, limitRate2)) != noErr) return err;
  if ((err = SetInt32Property(o, kICMCompressionSessionOptionsPropertyID_Quality, quality)) != noErr) return err;
  // The rate is passed on unscaled and read back as a 16.16 Fixed when the session is created, so
  // 30 frames a second must arrive as 30 << 16, or 1966080.
  if ((err = SetInt32Property(o, kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, frameRate)) != noErr) {
    return err;
  }
  if (multiPass != 0) {
    ICMMultiPassStorageRef storage = nullptr;
    err = EnableMultiPassWithTemporaryFile(o, &storage);
    // The options hold their own reference to the storage.
    if (storage != nullptr) ICMMultiPassStorageRelease(storage);
  }
  // Still noErr from the steps above unless attaching the multi-pass storage failed.
  return err;
}

}  // namespace

OSStatus EnableMultiPassWithTemporaryFile(ICMCompressionSessionOptionsRef options, ICMMultiPassStorageRef* storage) {
  LogMessage("%s enter", LogName::EnableMultiPassWithTemporaryFile);
  *storage = nullptr;
  // The new storage stays in a local until it is attached, so the caller's pointer remains null on
  // every failure path.
  ICMMultiPassStorageRef local = nullptr;
  OSStatus err = ICMMultiPassStorageCreateWithTemporaryFile(kCFAllocatorDefault, nullptr, nullptr, 0, &local);
  if (err == noErr) {
    err = ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                  kICMCompressionSessionOptionsPropertyID_MultiPassStorage,
                                                  sizeof local, &local);
  }
  if (err != noErr) {
    // Creation may have worked and only the attaching failed; the storage then has no other owner
    // here and must be released.
    if (local != nullptr) ICMMultiPassStorageRelease(local);
    LogExit(LogName::EnableMultiPassWithTemporaryFile);
    return err;
  }
  *storage = local;
  LogExit(LogName::EnableMultiPassWithTemporaryFile);
  return noErr;
}

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL SetCodecParams(int* /*reserved1*/, int* /*reserved2*/, int frameRate, int keyFrameInterval,
                                            int averageDataRate, int multiPass, int quality, int dataRateMode,
                                            int limitRate1, int limitRate2) {
  CallFrame frame(LogName::SetCodecParams, Requires::QuickTime);
  if (!frame) return 0;
  // The old options go before the new ones are built, so a failed call leaves the host with none
  // rather than with its earlier settings.
  if (libraryState.sessionOptions != nullptr) ICMCompressionSessionOptionsRelease(libraryState.sessionOptions);
  libraryState.sessionOptions = nullptr;

  OSStatus err = BuildOptions(&libraryState.sessionOptions, frameRate, keyFrameInterval, averageDataRate, multiPass,
                              quality, dataRateMode, limitRate1, limitRate2);
  if (err != noErr) {
    // BuildOptions can fail halfway with the object already stored. Clearing the pointer keeps a
    // half-configured object from reaching the next session.
    if (libraryState.sessionOptions != nullptr) ICMCompressionSessionOptionsRelease(libraryState.sessionOptions);
    libraryState.sessionOptions = nullptr;
    return frame.Fail(err);
  }
  return frame.Succeed();
}

}  // extern "C"
