#include "conversion/ColourTables.h"

namespace quorvel {

uint32_t ColourTableR[256];
uint32_t ColourTableG[256];
uint32_t ColourTableB[256];

namespace {

// t(k * v): the product in double precision, truncated toward zero.
int32_t Truncated(double k, int32_t v) { return static_cast<int32_t>(k * v); }

// A contribution in the low 8 bits of its field: negative values as their two's complement.
uint32_t Field(int32_t contribution) { return static_cast<uint32_t>(contribution) & 0xFFu; }

}  // namespace

void BuildColourTables() {
  for (int32_t v = 0; v < 256; ++v) {
    const auto half = static_cast<uint32_t>(Truncated(0.5, v));
    const auto redY = static_cast<uint32_t>(Truncated(0.299, v));
    const auto greenY = static_cast<uint32_t>(Truncated(0.587, v));
    const auto blueY = static_cast<uint32_t>(Truncated(0.114, v));
    ColourTableR[v] = (half << 20) | (Field(Truncated(-0.1687, v)) << 10) | redY;
    ColourTableG[v] = (Field(Truncated(-0.4187, v)) << 20) | (Field(Truncated(-0.3313, v)) << 10) | greenY;
    ColourTableB[v] = (Field(Truncated(-0.0813, v)) << 20) | (half << 10) | blueY;
  }
}

}  // namespace quorvel
