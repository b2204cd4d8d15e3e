// The processor's vector features, and the kernel table of a step that has a portable
// implementation and vector ones: the frame conversion and the chroma step of the
// compression session choose theirs through it.
#pragma once

namespace quorvel::core {

// What the processor offers and the operating system saves across a thread switch (the
// AVX state), read once. All false on processors other than x86.
struct ProcessorFeatures {
  bool sse2 = false;
  bool ssse3 = false;
  bool avx2 = false;
};
const ProcessorFeatures& DetectedProcessorFeatures();

// A step's kernel table and its level. `init` fills the table with the best kernels up to a
// level and returns the level it reached. The best supported level is chosen when the
// dispatch is made; tests and benchmarks may force a lower one with Set, never while the
// step runs.
template <typename Level, typename Kernels>
class KernelDispatch {
 public:
  using Init = Level (*)(Kernels& kernels, Level maxLevel);

  KernelDispatch(Init init, Level best) : init_(init), supported_(init(kernels_, best)), level_(supported_) {}

  const Kernels& kernels() const { return kernels_; }
  // The highest level the processor and the build support.
  Level supported() const { return supported_; }
  // The level in use.
  Level level() const { return level_; }
  // Uses `level`, or the highest supported level below it. Returns the level now in use.
  Level Set(Level level) {
    level_ = init_(kernels_, level);
    return level_;
  }

 private:
  Init init_;
  Kernels kernels_{};
  Level supported_;
  Level level_;
};

}  // namespace quorvel::core
