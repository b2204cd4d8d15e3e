// Runs the 4:2:2 to 4:2:0 step of large frames on a few threads. The caller's thread is on
// the encoder's critical path (x264 takes each picture there), so the picture is cut into
// bands of rows that the caller and helper threads claim one at a time. The caller never
// waits for a helper that has not started: if the helpers are not scheduled (the machine is
// busy encoding), the caller converts every band itself, as fast as it would alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ChromaConversion.h"

namespace quorvel::codec {

class ConversionCrew {
 public:
  // helpers: threads besides the caller's (0: the caller converts alone).
  explicit ConversionCrew(int helpers);
  ~ConversionCrew();
  ConversionCrew(const ConversionCrew&) = delete;
  ConversionCrew& operator=(const ConversionCrew&) = delete;

  // Same result as Convert2vuyToI420; returns when the whole picture is converted.
  void Convert(const UInt8* src, std::size_t srcRowBytes, int width, int height, const PlanarImage& dst);

  int helpers() const { return static_cast<int>(threads_.size()); }

  // Helpers worth having for a width x height picture on this machine.
  static int HelpersFor(int width, int height);

 private:
  struct Job {
    const UInt8* src = nullptr;
    std::size_t srcRowBytes = 0;
    int width = 0;
    int height = 0;
    PlanarImage dst{};
  };
  static constexpr int kBands = 16;

  void Band(int index);
  // Claims and converts bands of job `generation` until none is left.
  void RunBands(std::uint32_t generation);
  void Work();

  std::vector<std::thread> threads_;
  Job job_;  // written only while no band is claimed or running
  // Generation of the current job (high half) and the next band to claim (low half).
  std::atomic<std::uint64_t> claim_{0};
  std::atomic<int> finished_{0};
  std::uint32_t generation_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  std::uint32_t posted_ = 0;  // generation the helpers were woken for (under lock_)
  bool stop_ = false;
};

}  // namespace quorvel::codec
