// Compression session options: what the host asked for, read by the session at creation.
#pragma once

#include <array>

#include "CFObject.h"
#include "platform/ImageCompression.h"

namespace quorvel::codec {

// The values of one options object (defaults as the Image Compression Manager documents).
struct OptionValues {
  bool allowTemporalCompression = false;
  bool allowFrameReordering = false;
  bool durationsNeeded = false;
  bool allowFrameTimeChanges = false;
  SInt32 maxKeyFrameInterval = 0;
  SInt32 averageDataRate = 0;       // bytes per second, 0: quality decides
  bool averageDataRateSet = false;  // 'aver' was set (to any value, 0 included)
  std::array<ICMDataRateLimit, kICMMaxDataRateLimits> limits{};
  int limitCount = 0;
  CodecQ quality = codecNormalQuality;
  Fixed expectedFrameRate = 0;  // 16.16 frames per second, 0: unknown
};

}  // namespace quorvel::codec

struct OpaqueICMCompressionSessionOptions : quorvel::cf::Object {
  static constexpr quorvel::cf::TypeID kType = quorvel::cf::TypeID::SessionOptions;
  OpaqueICMCompressionSessionOptions();
  ~OpaqueICMCompressionSessionOptions();

  quorvel::codec::OptionValues values;
  ICMMultiPassStorageRef storage = nullptr;  // retained
};
