// Picks the x86 kernels of the 4:2:2 to 4:2:0 step from what the processor reports. Built
// without any -m flag beyond the baseline, so it runs on every x86-64 processor.
#include <cpuid.h>

#include <cstdint>

#include "x86/ChromaKernelsX86.h"

namespace quorvel::codec {
namespace {

struct CpuFeatures {
  bool sse2 = false;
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
  features.sse2 = (edx & bit_SSE2) != 0;
  const bool osSavesYmm = (ecx & bit_OSXSAVE) != 0 && (ReadXcr0() & 0x6u) == 0x6u;
  const bool avx = (ecx & bit_AVX) != 0 && osSavesYmm;
  if (avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) features.avx2 = (ebx & bit_AVX2) != 0;
  return features;
}

}  // namespace

ChromaLevel InitChromaKernelsX86(ChromaKernels& kernels, ChromaLevel current, ChromaLevel maxLevel) {
  static const CpuFeatures features = DetectCpuFeatures();

  if (!features.sse2 || maxLevel < ChromaLevel::Sse2) return current;
  kernels.rowPair = ChromaRowSse2;
  current = ChromaLevel::Sse2;

  if (!features.avx2 || maxLevel < ChromaLevel::Avx2) return current;
  kernels.rowPair = ChromaRowAvx2;
  current = ChromaLevel::Avx2;

  return current;
}

}  // namespace quorvel::codec
