// The kernel table in use: the best level on first use, or the one a test or benchmark forces.
#include "conversion/ConversionLevel.h"

#include "Processor.h"
#include "conversion/ConversionKernels.h"

namespace quorvel {

namespace {

using Dispatch = quorvel::core::KernelDispatch<ConversionLevel, ConversionKernels>;

Dispatch& CurrentDispatch() {
  static Dispatch dispatch(InitConversionKernels, ConversionLevel::Avx2);
  return dispatch;
}

}  // namespace

const ConversionKernels& ActiveConversionKernels() { return CurrentDispatch().kernels(); }

ConversionLevel SupportedConversionLevel() { return CurrentDispatch().supported(); }

ConversionLevel GetConversionLevel() { return CurrentDispatch().level(); }

ConversionLevel SetConversionLevel(ConversionLevel level) { return CurrentDispatch().Set(level); }

const char* ConversionLevelName(ConversionLevel level) {
  switch (level) {
    case ConversionLevel::Table:
      return "table";
    case ConversionLevel::Ssse3:
      return "ssse3";
    case ConversionLevel::Avx2:
      return "avx2";
  }
  return "unknown";
}

}  // namespace quorvel
