// The kernel table in use: the best level on first use, or the one a test or benchmark forces.
#include "ChromaLevel.h"

#include "ChromaKernels.h"

namespace quorvel::codec {
namespace {

struct Dispatch {
  ChromaLevel supported;
  ChromaLevel level;
  ChromaKernels kernels;
};

Dispatch MakeDispatch() {
  Dispatch dispatch{};
  dispatch.supported = InitChromaKernels(dispatch.kernels, ChromaLevel::Avx2);
  dispatch.level = dispatch.supported;
  return dispatch;
}

Dispatch& CurrentDispatch() {
  static Dispatch dispatch = MakeDispatch();
  return dispatch;
}

}  // namespace

const ChromaKernels& ActiveChromaKernels() { return CurrentDispatch().kernels; }

ChromaLevel SupportedChromaLevel() { return CurrentDispatch().supported; }

ChromaLevel GetChromaLevel() { return CurrentDispatch().level; }

ChromaLevel SetChromaLevel(ChromaLevel level) {
  Dispatch& dispatch = CurrentDispatch();
  dispatch.level = InitChromaKernels(dispatch.kernels, level);
  return dispatch.level;
}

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
