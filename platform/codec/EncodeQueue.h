// Encoding off the host's thread. The host's thread converts each frame into a picture of
// the session's own and queues it; the session thread hands the queued pictures to x264 in
// order and keeps what comes out until the host's thread collects it, during its next call
// into the session. The session thread touches nothing but the x264 run and the queue: the
// output callback, and whatever the host reaches from it, stay on the host's thread.
//
// The queue is bounded by frames and by bytes. When it is full the host's thread waits for
// the encoder (back-pressure): no frame is ever dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ChromaConversion.h"
#include "X264Run.h"

namespace quorvel::codec {

// An I420 picture of the coded size, 64-byte aligned rows, with the x264 picture that
// points at it.
struct SessionPicture {
  static std::unique_ptr<SessionPicture> Make(int codedWidth, int codedHeight);
  ~SessionPicture();
  SessionPicture(const SessionPicture&) = delete;
  SessionPicture& operator=(const SessionPicture&) = delete;

  UInt8* memory = nullptr;
  std::size_t bytes = 0;
  PlanarImage image{};
  x264_picture_t picture{};

 private:
  SessionPicture() = default;
};

// The queue's bounds: 8 pictures of 1920 x 1080 (25 MB; 2 of 3840 x 2160). x264 copies
// each picture it is given into its own frames, so the queue only rides out the moments
// the encoder falls behind: on a paced 1080p60 host a deeper one (30) bought no lower p99
// time per call, only 70 MB more (bench/session/host_bench.sh, --queue-frames).
constexpr std::size_t kQueueFrames = 8;
constexpr std::size_t kQueueBytes = kQueueFrames * 1920 * 1080 * 3 / 2;
// Pictures made (and their pages touched) when the queue is made, so that the host's first
// frames do not pay for them: one being encoded, one being filled, one to spare.
constexpr std::size_t kQueueFramesMadeFirst = 3;

class EncodeQueue {
 public:
  // `run` is encoded by the session thread while pictures are queued; the caller touches
  // it only after WaitIdle. maxFrames and maxBytes bound the queued pictures (at least one
  // is always allowed).
  EncodeQueue(X264Run& run, int codedWidth, int codedHeight, std::size_t maxFrames, std::size_t maxBytes);
  // Stops the session thread after the picture it is encoding; queued pictures are dropped.
  ~EncodeQueue();
  EncodeQueue(const EncodeQueue&) = delete;
  EncodeQueue& operator=(const EncodeQueue&) = delete;

  // A picture to fill: a spare one, or a new one. Waits while the queue is full. Null when
  // no memory is left for one.
  SessionPicture* Acquire();
  // Queues a picture from Acquire (its pts and opaque set).
  void Submit(SessionPicture* picture);
  // Gives a picture from Acquire back unqueued.
  void GiveBack(SessionPicture* picture);
  // Appends the units encoded so far to *units; returns the first encoding error since the
  // last call (noErr when none).
  OSStatus Collect(std::vector<AccessUnit>* units);
  // Waits until every queued picture is encoded.
  void WaitIdle();

  // How many Acquire calls had to wait for room.
  std::size_t waits() const { return waits_; }
  std::size_t capacity() const { return maxFrames_; }

 private:
  void Work();

  X264Run& run_;
  const int codedWidth_;
  const int codedHeight_;
  const std::size_t pictureBytes_;
  const std::size_t maxFrames_;

  std::mutex lock_;
  std::condition_variable work_;                           // the session thread waits for pictures
  std::condition_variable room_;                           // the host's thread waits for room or for idleness
  std::deque<SessionPicture*> queued_;                     // the front one is being encoded
  std::vector<std::unique_ptr<SessionPicture>> pictures_;  // every picture made
  std::vector<SessionPicture*> spare_;
  std::vector<AccessUnit> units_;
  OSStatus error_ = noErr;
  bool stop_ = false;
  std::size_t waits_ = 0;
  std::thread thread_;  // last: starts once everything above is made
};

}  // namespace quorvel::codec
