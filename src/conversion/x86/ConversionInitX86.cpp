// Picks the x86 kernels from what the processor reports. Built without any -m flag, so it
// runs on every x86 processor.
#include "Processor.h"
#include "conversion/x86/ConversionKernelsX86.h"

namespace quorvel {

ConversionLevel InitConversionKernelsX86(ConversionKernels& kernels, ConversionLevel current,
                                         ConversionLevel maxLevel) {
  const quorvel::core::ProcessorFeatures& features = quorvel::core::DetectedProcessorFeatures();

  if (!features.ssse3 || maxLevel < ConversionLevel::Ssse3) return current;
  kernels.convertRow = ConvertRowSsse3;
  kernels.packRow = PackRowSsse3;
  current = ConversionLevel::Ssse3;

  if (!features.avx2 || maxLevel < ConversionLevel::Avx2) return current;
  kernels.convertRow = ConvertRowAvx2;
  kernels.packRow = PackRowAvx2;
  current = ConversionLevel::Avx2;

  return current;
}

}  // namespace quorvel
