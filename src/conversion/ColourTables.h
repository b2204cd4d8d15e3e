// The three colour look-up tables of the frame conversion: one per RGB channel, each entry
// holding that channel's contribution to Y, Cb and Cr side by side in one 32-bit word.
//
// Entry layout (v is the 8-bit channel value):
//   bits 0-9    Y contribution t(kY * v), never negative, at most 149
//   bits 10-19  Cb contribution t(kCb * v) before centring
//   bits 20-29  Cr contribution t(kCr * v) before centring
//   bits 30-31  always 0
// t truncates toward zero. A negative contribution is stored as its 8-bit two's complement
// in the low 8 bits of its field, so that the sum of a pixel's three entries, read 8 bits
// per field, gives the full-range BT.601 (JPEG) Y, Cb - 128 and Cr - 128 without a carry
// from one field into the next and without any clamping:
//   S  = ColourTableR[r] + ColourTableG[g] + ColourTableB[b]
//   Y  = S & 0xFF
//   Cb = ((S >> 10) & 0xFF) ^ 0x80
//   Cr = ((S >> 20) & 0xFF) ^ 0x80
#pragma once

#include <cstdint>

namespace quorvel {

// Coefficients: R (0.299, -0.1687, 0.5), G (0.587, -0.3313, -0.4187), B (0.114, 0.5, -0.0813)
// for (Y, Cb, Cr). Zero until BuildColourTables() has run; never freed.
extern uint32_t ColourTableR[256];
extern uint32_t ColourTableG[256];
extern uint32_t ColourTableB[256];

// Fills all 768 entries. Every call writes the same contents.
void BuildColourTables();

}  // namespace quorvel
