// Runs the 4:2:2 to 4:2:0 step of large frames on a few threads: the caller's thread is on
// the encoder's critical path (x264 takes each picture there), so the conversion is split
// into bands of rows shared with helper threads that live as long as the session.
#pragma once

#include <condition_variable>
#include <cstddef>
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
  void Band(int index);
  void Work(int index);

  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable start_;
  std::condition_variable done_;
  Job job_;
  unsigned long generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

}  // namespace quorvel::codec
