// The dialog's settings as one choice of compression settings.
#include "ui/ImageChoice.h"

#include <algorithm>

namespace {

// Bytes per second of a limit given in kilobits (1000 bits) per second.
SInt32 BytesPerSecondFromKbit(SInt32 kbit) {
  const SInt64 bytes = static_cast<SInt64>(std::max<SInt32>(kbit, 0)) * 1000 / 8;
  return static_cast<SInt32>(std::min<SInt64>(bytes, 0x7FFFFFFF));
}

}  // namespace

namespace quorvel::ui {

CompressionChoice ChoiceFromImageSettings(const SCImageSettings& s) {
  CompressionChoice choice;
  choice.frameRate = s.frameRate;
  switch (s.keyFrames) {
    case SCImageSettings::kKeyFramesEvery:
      choice.keyFrameInterval = s.keyFrameInterval;
      break;
    case SCImageSettings::kKeyFramesAll:
      choice.keyFrameInterval = 1;
      break;
    default:
      choice.keyFrameInterval = 0;
      break;
  }
  choice.quality = static_cast<SInt32>(s.quality);
  if (s.dataRate == SCImageSettings::kDataRateLimit) {
    choice.dataRate = CompressionChoice::DataRate::Limits;
    choice.limitCount = 1;
    choice.limits[0] = {BytesPerSecondFromKbit(s.dataRateLimitKbit), 1.0f};
  }
  choice.frameReordering = s.frameReordering != 0;
  choice.multiPass = s.multiPass != 0;
  return choice;
}

}  // namespace quorvel::ui
