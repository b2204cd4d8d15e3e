// How sessions run: on a session thread or on the caller's, and with how many x264 threads.
// Sessions take the tuning in force when they are created. The defaults are what the
// library uses; tests and benchmarks change them to compare. Internal to the media layer.
#pragma once

#include <cstddef>

namespace quorvel::codec {

struct SessionTuning {
  bool queue = true;            // encode on a session thread (EncodeQueue.h)
  std::size_t queueFrames = 0;  // 0: kQueueFrames
  int threads = 0;              // x264 frame threads; 0: chosen for the size and the machine, < 0: x264's own
  int lookaheadThreads = 0;     // x264 lookahead threads; 0: chosen with the frame threads, < 0: x264's own
};

SessionTuning GetSessionTuning();
void SetSessionTuning(const SessionTuning& tuning);

// How many times, in this process, a caller waited for room in a session's queue.
std::size_t QueueWaits();
void CountQueueWait();

}  // namespace quorvel::codec
