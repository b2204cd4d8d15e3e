// Banded conversion shared between the caller and helper threads.
#include "ConversionCrew.h"

#include <algorithm>
#include <thread>

#include "EncoderSettings.h"

namespace quorvel::codec {

ConversionCrew::ConversionCrew(int helpers) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { Work(); });
}

ConversionCrew::~ConversionCrew() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int ConversionCrew::HelpersFor(int width, int height) {
  // Small pictures convert in less time than waking a thread takes.
  if (static_cast<long>(width) * height < 640L * 360) return 0;
  const int cores = UsableCores();
  return std::clamp(cores / 4, 1, 3);
}

// Band `index`: whole row pairs, so that bands never share a chroma row.
void ConversionCrew::Band(int index) {
  const Job& j = job_;
  const int pairsOfRows = (j.height + 1) / 2;
  const int first = pairsOfRows * index / kBands;
  const int last = pairsOfRows * (index + 1) / kBands;
  if (first >= last) return;
  const int top = 2 * first;
  const int rows = std::min(2 * last, j.height) - top;
  PlanarImage part = j.dst;
  part.plane[0] += top * part.stride[0];
  part.plane[1] += first * part.stride[1];
  part.plane[2] += first * part.stride[2];
  Convert2vuyToI420(j.src + static_cast<std::size_t>(top) * j.srcRowBytes, j.srcRowBytes, j.width, rows, part);
}

void ConversionCrew::RunBands(std::uint32_t generation) {
  std::uint64_t state = claim_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<std::uint32_t>(state >> 32) != generation) return;  // a later job: not ours
    const auto band = static_cast<std::uint32_t>(state);
    if (band >= static_cast<std::uint32_t>(kBands)) return;
    if (claim_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      Band(static_cast<int>(band));
      finished_.fetch_add(1, std::memory_order_release);
      finished_.notify_one();
      state = claim_.load(std::memory_order_acquire);
    }
  }
}

void ConversionCrew::Work() {
  std::uint32_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [&] { return stop_ || posted_ != seen; });
      if (stop_) return;
      seen = posted_;
    }
    RunBands(seen);
  }
}

void ConversionCrew::Convert(const UInt8* src, std::size_t srcRowBytes, int width, int height, const PlanarImage& dst) {
  if (threads_.empty()) {
    Convert2vuyToI420(src, srcRowBytes, width, height, dst);
    return;
  }
  job_ = Job{src, srcRowBytes, width, height, dst};
  finished_.store(0, std::memory_order_relaxed);
  const std::uint32_t generation = ++generation_;
  claim_.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(lock_);
    posted_ = generation;
  }
  wake_.notify_all();
  RunBands(generation);
  // Only bands that a helper has claimed can still be running.
  for (int done = finished_.load(std::memory_order_acquire); done < kBands;
       done = finished_.load(std::memory_order_acquire)) {
#if defined(_WIN32)
    // mingw-w64's C++ runtime waits on an atomic through a shared table of condition
    // variables, and a notify_one there can be lost: the caller would wait for ever. The
    // bands still running are short, so it yields until they are done.
    std::this_thread::yield();
#else
    finished_.wait(done, std::memory_order_acquire);
#endif
  }
}

}  // namespace quorvel::codec
