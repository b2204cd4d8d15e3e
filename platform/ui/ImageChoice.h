// The dialog's settings as one choice of compression settings.
#pragma once

#include "platform/StdCompression.h"
#include "ui/CompressionChoice.h"
#include "ui/SuggestedLimit.h"

namespace quorvel::ui {

// Key frames: automatic 0, every N frames N, all 1. A data rate limit of N kbit/s becomes
// one limit record of N * 1000 / 8 bytes in 1 second.
CompressionChoice ChoiceFromImageSettings(const SCImageSettings& settings);

}  // namespace quorvel::ui
