// The kernel table in use: the best level on first use, or the one a test or benchmark forces.
#include "conversion/ConversionLevel.h"

#include "conversion/ConversionKernels.h"

namespace {

struct Dispatch {
  ConversionLevel supported;
  ConversionLevel level;
  ConversionKernels kernels;
};

Dispatch MakeDispatch() {
  Dispatch dispatch{};
  dispatch.supported = InitConversionKernels(dispatch.kernels, ConversionLevel::Avx2);
  dispatch.level = dispatch.supported;
  return dispatch;
}

Dispatch& CurrentDispatch() {
  static Dispatch dispatch = MakeDispatch();
  return dispatch;
}

}  // namespace

const ConversionKernels& ActiveConversionKernels() { return CurrentDispatch().kernels; }

ConversionLevel SupportedConversionLevel() { return CurrentDispatch().supported; }

ConversionLevel GetConversionLevel() { return CurrentDispatch().level; }

ConversionLevel SetConversionLevel(ConversionLevel level) {
  Dispatch& dispatch = CurrentDispatch();
  dispatch.level = InitConversionKernels(dispatch.kernels, level);
  return dispatch.level;
}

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
