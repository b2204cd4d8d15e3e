// Banded conversion on helper threads.
#include "ConversionCrew.h"

#include <algorithm>

namespace quorvel::codec {

ConversionCrew::ConversionCrew(int helpers) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { Work(i + 1); });
}

ConversionCrew::~ConversionCrew() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int ConversionCrew::HelpersFor(int width, int height) {
  // Small pictures convert in far less time than waking a thread takes.
  if (static_cast<long>(width) * height < 640L * 360) return 0;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 4, 1, 3);
}

// Band `index` of helpers() + 1: whole row pairs, so that bands never share a chroma row.
void ConversionCrew::Band(int index) {
  const Job& j = job_;
  const int pairsOfRows = (j.height + 1) / 2;
  const int bands = helpers() + 1;
  const int first = pairsOfRows * index / bands;
  const int last = pairsOfRows * (index + 1) / bands;
  if (first >= last) return;
  const int top = 2 * first;
  const int rows = std::min(2 * last, j.height) - top;
  PlanarImage part = j.dst;
  part.plane[0] += top * part.stride[0];
  part.plane[1] += first * part.stride[1];
  part.plane[2] += first * part.stride[2];
  Convert2vuyToI420(j.src + static_cast<std::size_t>(top) * j.srcRowBytes, j.srcRowBytes, j.width, rows, part);
}

void ConversionCrew::Work(int index) {
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      start_.wait(guard, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    Band(index);
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      last = --pending_ == 0;
    }
    if (last) done_.notify_one();
  }
}

void ConversionCrew::Convert(const UInt8* src, std::size_t srcRowBytes, int width, int height,
                             const PlanarImage& dst) {
  if (threads_.empty()) {
    Convert2vuyToI420(src, srcRowBytes, width, height, dst);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    job_ = Job{src, srcRowBytes, width, height, dst};
    pending_ = helpers();
    ++generation_;
  }
  start_.notify_all();
  Band(0);
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [&] { return pending_ == 0; });
}

}  // namespace quorvel::codec
