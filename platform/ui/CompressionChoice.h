// One choice of compression settings, as the standard compression dialog gives it, and the
// sequence of calls that turns it into compression session options: the same calls, in the
// same order, that a host making its options by hand makes.
#pragma once

#include "platform/ImageCompression.h"

namespace quorvel::ui {

struct CompressionChoice {
  enum class DataRate { None, Average, Limits };

  Fixed frameRate = 0;          // 16.16 frames per second, 0 for none
  SInt32 keyFrameInterval = 0;  // frames, 0 for the encoder's own choice
  SInt32 quality = static_cast<SInt32>(codecNormalQuality);
  DataRate dataRate = DataRate::None;
  SInt32 averageBytesPerSecond = 0;  // DataRate::Average
  int limitCount = 0;                // DataRate::Limits: 1 or 2 records
  ICMDataRateLimit limits[kICMMaxDataRateLimits] = {};
  bool frameReordering = true;
  bool multiPass = false;
};

// Attaches multi-pass storage to options: 0 with the storage in *storage, or the failing
// call's status with *storage null.
using AttachMultiPassStorage = OSStatus (*)(ICMCompressionSessionOptionsRef options, ICMMultiPassStorageRef* storage);

// Creates options into *options and sets them up from choice, stopping at the first call
// that fails; returns that call's status (the options made so far stay in *options for
// the caller to release). attach is used only when choice.multiPass is set.
OSStatus BuildCompressionOptions(const CompressionChoice& choice, AttachMultiPassStorage attach,
                                 ICMCompressionSessionOptionsRef* options);

// Multi-pass storage on a temporary file, attached to options; writes no log line.
OSStatus AttachTemporaryMultiPassStorage(ICMCompressionSessionOptionsRef options, ICMMultiPassStorageRef* storage);

}  // namespace quorvel::ui
