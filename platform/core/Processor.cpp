/*
 * Asks an x86 processor through cpuid for its vector features. Detection runs once, at the first
 * call, and later callers share that result.
 */
#include "Processor.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>

namespace quorvel::core {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// XCR0: whether the operating system saves the SSE and AVX register state.
uint64_t ReadXcr0() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
}
#endif

ProcessorFeatures Detect() {
  ProcessorFeatures features;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  features.sse2 = (edx & bit_SSE2) != 0;
  features.ssse3 = features.sse2 && (ecx & bit_SSSE3) != 0;
  // The order matters: xgetbv is an illegal instruction unless OSXSAVE is set. Mask 0x6 needs both
  // the SSE and AVX state bits, so a value of 0x2 leaves AVX2 off.
  const bool osSavesYmm = (ecx & bit_OSXSAVE) != 0 && (ReadXcr0() & 0x6u) == 0x6u;
  const bool avx = (ecx & bit_AVX) != 0 && osSavesYmm;
  if (avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) features.avx2 = (ebx & bit_AVX2) != 0;
#endif
  return features;
}

}  // namespace

const ProcessorFeatures& DetectedProcessorFeatures() {
  static const ProcessorFeatures features = Detect();
  return features;
}

}  // namespace quorvel::core
