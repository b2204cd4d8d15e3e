// Picks the x86 kernels from what the processor reports. Built without any -m flag, so it
// runs on every x86 processor.
#include <cpuid.h>

#include "conversion/x86/ConversionKernelsX86.h"

namespace {

struct CpuFeatures {
  bool ssse3 = false;
  bool avx2 = false;
};

// XCR0: whether the operating system saves the SSE and AVX register state.
uint64_t ReadXcr0() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
}

CpuFeatures DetectCpuFeatures() {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  const bool sse2 = (edx & bit_SSE2) != 0;
  features.ssse3 = sse2 && (ecx & bit_SSSE3) != 0;
  const bool osSavesYmm = (ecx & bit_OSXSAVE) != 0 && (ReadXcr0() & 0x6u) == 0x6u;
  const bool avx = (ecx & bit_AVX) != 0 && osSavesYmm;
  if (avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) features.avx2 = (ebx & bit_AVX2) != 0;
  return features;
}

}  // namespace

ConversionLevel InitConversionKernelsX86(ConversionKernels& kernels, ConversionLevel current,
                                         ConversionLevel maxLevel) {
  static const CpuFeatures features = DetectCpuFeatures();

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
