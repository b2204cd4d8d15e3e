// Picks the x86 kernels of the 4:2:2 to 4:2:0 step from what the processor reports. Built
// without any -m flag beyond the baseline, so it runs on every x86-64 processor.
#include "Processor.h"
#include "x86/ChromaKernelsX86.h"

namespace quorvel::codec {

ChromaLevel InitChromaKernelsX86(ChromaKernels& kernels, ChromaLevel current, ChromaLevel maxLevel) {
  const core::ProcessorFeatures& features = core::DetectedProcessorFeatures();

  if (!features.sse2 || maxLevel < ChromaLevel::Sse2) return current;
  kernels.rowPair = ChromaRowSse2;
  current = ChromaLevel::Sse2;

  if (!features.avx2 || maxLevel < ChromaLevel::Avx2) return current;
  kernels.rowPair = ChromaRowAvx2;
  current = ChromaLevel::Avx2;

  return current;
}

}  // namespace quorvel::codec
