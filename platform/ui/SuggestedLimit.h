// The data rate limit the compression settings dialog offers first.
#pragma once

#include "platform/MacTypes.h"

namespace quorvel::ui {

// The data rate limit offered first for frames of width x height at frameRate (16.16; 0 is
// taken as 30 frames per second): about what the video sites ask for H.264 at that size
// (0.13 bits a pixel at 30 frames per second, half as much for each frame beyond 30), rounded
// to a number a person would type (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten).
SInt32 SuggestedLimitKbit(int width, int height, Fixed frameRate);

}  // namespace quorvel::ui
