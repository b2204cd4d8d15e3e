// The x86 vector kernels of the 4:2:2 to 4:2:0 step, one file per instruction set, each
// built with its own -m flags. Call them only when the processor reports the instruction
// set. Those files give external linkage to these kernels alone and use no inline function
// or template of a shared header: a copy compiled there with wider instructions could be
// the one the linker keeps for every caller.
#pragma once

#include "ChromaKernels.h"

namespace quorvel::codec {

void ChromaRowSse2(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr);
void ChromaRowAvx2(const UInt8* a, const UInt8* b, int pairs, UInt8* ya, UInt8* yb, UInt8* cb, UInt8* cr);

// Upgrades `kernels` in rising order, stopping at the first instruction set the processor
// lacks or at `maxLevel`. Returns the level reached (at least `current`).
ChromaLevel InitChromaKernelsX86(ChromaKernels& kernels, ChromaLevel current, ChromaLevel maxLevel);

}  // namespace quorvel::codec
