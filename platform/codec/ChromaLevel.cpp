// The kernel table in use: the best level on first use, or the one a test or benchmark forces.
#include "ChromaLevel.h"

#include "ChromaKernels.h"
#include "Processor.h"

namespace quorvel::codec {
namespace {

using Dispatch = core::KernelDispatch<ChromaLevel, ChromaKernels>;

Dispatch& CurrentDispatch() {
  static Dispatch dispatch(InitChromaKernels, ChromaLevel::Avx2);
  return dispatch;
}

}  // namespace

const ChromaKernels& ActiveChromaKernels() { return CurrentDispatch().kernels(); }

ChromaLevel SupportedChromaLevel() { return CurrentDispatch().supported(); }

ChromaLevel GetChromaLevel() { return CurrentDispatch().level(); }

ChromaLevel SetChromaLevel(ChromaLevel level) { return CurrentDispatch().Set(level); }

const char* ChromaLevelName(ChromaLevel level) {
  switch (level) {
    case ChromaLevel::Portable:
      return "portable";
    case ChromaLevel::Sse2:
      return "sse2";
    case ChromaLevel::Avx2:
      return "avx2";
  }
  return "unknown";
}

}  // namespace quorvel::codec
