// Frames between quorvel capture's grabbing thread and its encoding one: a few buffers, so
// that a slow encode (the encoder starting up, a busy moment) does not delay the next grab.
// A grab slot that finds no free buffer is skipped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::cli {

struct GrabbedFrame {
  std::vector<std::uint8_t> pixels;
  std::int64_t grabbedAt = 0;  // the monotonic clock's nanoseconds
  long slot = 0;               // the slot of the frame rate it was grabbed for
  int time = 0;                // its display time, thousandths of a second
};

class GrabQueue {
 public:
  static constexpr int kBuffers = 8;
  explicit GrabQueue(std::size_t frameBytes) {
    for (auto& f : frames_) {
      f.pixels.resize(frameBytes);
      free_.push_back(&f);
    }
  }
  // For the grabbing thread: a buffer to grab into, or null when all are taken.
  GrabbedFrame* FreeBuffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return nullptr;
    GrabbedFrame* f = free_.back();
    free_.pop_back();
    return f;
  }
  void Grabbed(GrabbedFrame* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(f);
    changed_.notify_all();
  }
  void Skip(long slots) {
    std::lock_guard<std::mutex> lock(mutex_);
    skipped_ += slots;
  }
  // Ends the grabbing: no more frames come (why: a grab failed, and why; empty when not).
  void Finish(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    failure_ = why;
    changed_.notify_all();
  }
  // Asks the grabbing thread to stop.
  void Stop() { stop_.store(true); }
  bool stopping() const { return stop_.load(); }
  // For the encoding thread: the next grabbed frame in order, null once grabbing is done.
  GrabbedFrame* NextGrabbed() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return nullptr;
    GrabbedFrame* f = ready_.front();
    ready_.pop_front();
    return f;
  }
  void Release(GrabbedFrame* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(f);
  }
  long skipped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
  }
  std::string failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  GrabbedFrame frames_[kBuffers];
  std::vector<GrabbedFrame*> free_;
  std::deque<GrabbedFrame*> ready_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};
  bool done_ = false;
  std::string failure_;
  long skipped_ = 0;
};

}  // namespace quorvel::cli
