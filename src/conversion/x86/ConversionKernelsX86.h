// The x86 vector kernels, one file per instruction set, each built with its own -m flags.
// Call them only when the processor reports the instruction set. Those files give external
// linkage to these kernels alone and use no inline function or template of a shared header:
// a copy compiled there with wider instructions could be the one the linker keeps for every
// caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conversion/ConversionKernels.h"

namespace quorvel {

void ConvertRowSsse3(const uint8_t* source, const uint8_t* next, int32_t cols, uint8_t* y, uint8_t* cb, uint8_t* cr);
void PackRowSsse3(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* out);

void ConvertRowAvx2(const uint8_t* source, const uint8_t* next, int32_t cols, uint8_t* y, uint8_t* cb, uint8_t* cr);
void PackRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* out);

// Upgrades `kernels` in rising order, stopping at the first instruction set the processor
// lacks or at `maxLevel`. Returns the level reached (at least `current`).
ConversionLevel InitConversionKernelsX86(ConversionKernels& kernels, ConversionLevel current, ConversionLevel maxLevel);

}  // namespace quorvel
