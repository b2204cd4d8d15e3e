// The tuning sessions are created with.
#include "SessionTuning.h"

#include <atomic>
#include <mutex>

namespace quorvel::codec {
namespace {

// Keeps one process-wide SessionTuning, copied out and replaced whole under a mutex, so a reader
// never sees half of a change. The wait counter is a separate atomic.
std::mutex& TuningLock() {
  static std::mutex lock;
  return lock;
}

std::atomic<std::size_t> queueWaits{0};

SessionTuning& Tuning() {
  static SessionTuning tuning;
  return tuning;
}

}  // namespace

SessionTuning GetSessionTuning() {
  std::lock_guard<std::mutex> guard(TuningLock());
  return Tuning();
}

void SetSessionTuning(const SessionTuning& tuning) {
  std::lock_guard<std::mutex> guard(TuningLock());
  Tuning() = tuning;
}

std::size_t QueueWaits() { return queueWaits.load(std::memory_order_relaxed); }

// Relaxed order suffices: the count guards no other data.
void CountQueueWait() { queueWaits.fetch_add(1, std::memory_order_relaxed); }

}  // namespace quorvel::codec
