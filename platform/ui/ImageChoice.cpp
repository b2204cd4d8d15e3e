// The dialog's settings as one choice of compression settings.
#include "ui/ImageChoice.h"

#include <algorithm>
#include <cmath>

namespace {

// Bytes per second of a limit given in kilobits (1000 bits) per second.
SInt32 BytesPerSecondFromKbit(SInt32 kbit) {
  const SInt64 bytes = static_cast<SInt64>(std::max<SInt32>(kbit, 0)) * 1000 / 8;
  // The cap takes effect above 17179869 kbit/s, where the byte count would no longer fit a signed
  // 32-bit value; a negative limit has already become 0.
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
    // Automatic key frames land here, and so does a value the cases above do not name.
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

SInt32 SuggestedLimitKbit(int width, int height, Fixed frameRate) {
  // A Fixed has 16 fraction bits, so 65536 is one frame per second; a rate of 0 or less counts as
  // 30.
  const double fps = frameRate > 0 ? frameRate / 65536.0 : 30.0;
  // Frames above 30 a second count half, as neighbouring frames differ less: 60 becomes 45.
  const double effective = fps <= 30 ? fps : 30 + (fps - 30) / 2;
  // 1280 by 720 at 30 frames a second gives about 3594 kbit/s.
  const double kbit = std::max(1.0, static_cast<double>(width)) * std::max(1, height) * effective * 0.13 / 1000;
  static constexpr double kSteps[] = {1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10};
  // The power of ten at or below the estimate, 1000 for 3594; the floor of 1 keeps it from going
  // below 1.
  const double decade = std::pow(10.0, std::floor(std::log10(std::max(kbit, 1.0))));
  double best = decade;
  for (double step : kSteps) {
    // Logarithms compare ratios, not differences: for 3594, 4000 is off by a factor of 1.11 and
    // 3000 by 1.20, so 4000 wins. The step of 10 lets 9500 round up into the next decade.
    if (std::fabs(std::log(step * decade / kbit)) < std::fabs(std::log(best / kbit))) best = step * decade;
  }
  return static_cast<SInt32>(std::clamp(best, 100.0, 100000.0));
}

}  // namespace quorvel::ui
