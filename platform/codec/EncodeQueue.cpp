// The session thread and its queue of pictures.
#include "EncodeQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Os.h"
#include "SessionTuning.h"

namespace quorvel::codec {
namespace {

// Runs x264 encoding on one worker thread so that the submitting thread need not wait for each
// frame. A picture goes round a loop: Acquire hands out a spare one, the caller fills it, Submit
// queues it, and Work encodes the queued pictures in order and makes each one spare again. Encoded
// units and the first error gather under lock_ until Collect takes them. GiveBack returns an
// acquired picture that was not submitted.
std::size_t AlignUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

}  // namespace

// One allocation holds Y, U and V back to back, with each stride rounded up to 64 bytes: a coded
// width of 1000 gives a luma stride of 1024 and, from 500, a chroma stride of 512. Returns null
// when memory runs out.
std::unique_ptr<SessionPicture> SessionPicture::Make(int codedWidth, int codedHeight) {
  std::unique_ptr<SessionPicture> p(new (std::nothrow) SessionPicture());
  if (p == nullptr) return nullptr;
  const std::size_t lumaStride = AlignUp(static_cast<std::size_t>(codedWidth), 64);
  const std::size_t chromaStride = AlignUp(static_cast<std::size_t>(codedWidth / 2), 64);
  const std::size_t lumaBytes = lumaStride * static_cast<std::size_t>(codedHeight);
  const std::size_t chromaBytes = chromaStride * static_cast<std::size_t>(codedHeight / 2);
  p->bytes = lumaBytes + 2 * chromaBytes;
  p->memory = static_cast<UInt8*>(quorvel::os::AllocateAligned(64, p->bytes));
  if (p->memory == nullptr) return nullptr;
  std::memset(p->memory, 0, p->bytes);  // its pages now, not during a frame's conversion
  p->image.plane[0] = p->memory;
  p->image.plane[1] = p->memory + lumaBytes;
  p->image.plane[2] = p->memory + lumaBytes + chromaBytes;
  p->image.stride[0] = static_cast<std::ptrdiff_t>(lumaStride);
  p->image.stride[1] = p->image.stride[2] = static_cast<std::ptrdiff_t>(chromaStride);
  // Resets the whole x264 picture, so the format, planes and strides have to be set after it.
  x264_picture_init(&p->picture);
  p->picture.img.i_csp = X264_CSP_I420;
  p->picture.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    p->picture.img.plane[i] = p->image.plane[i];
    p->picture.img.i_stride[i] = static_cast<int>(p->image.stride[i]);
  }
  return p;
}

SessionPicture::~SessionPicture() { quorvel::os::FreeAligned(memory); }

// The queue limit is the smaller of maxFrames and the number of unpadded 4:2:0 pictures that fit
// in maxBytes, but at least 1. At 1920x1080 a picture counts as 3110400 bytes, so 10000000 bytes
// allow 3.
EncodeQueue::EncodeQueue(X264Run& run, int codedWidth, int codedHeight, std::size_t maxFrames, std::size_t maxBytes)
    : run_(run),
      codedWidth_(codedWidth),
      codedHeight_(codedHeight),
      pictureBytes_(static_cast<std::size_t>(codedWidth) * static_cast<std::size_t>(codedHeight) * 3 / 2),
      maxFrames_(std::max<std::size_t>(1, std::min(maxFrames, maxBytes / std::max<std::size_t>(pictureBytes_, 1)))),
      thread_([this] { Work(); }) {
  // Spare pictures made now; when memory is short they are made later, as needed.
  for (std::size_t i = 0; i < std::min(maxFrames_, kQueueFramesMadeFirst); ++i) {
    std::unique_ptr<SessionPicture> made = SessionPicture::Make(codedWidth, codedHeight);
    if (made == nullptr) break;
    std::lock_guard<std::mutex> guard(lock_);
    try {
      // Reserved before the picture is added, so the push_back into spare_ below cannot throw.
      spare_.reserve(pictures_.size() + 1);
      pictures_.push_back(std::move(made));
    } catch (const std::bad_alloc&) {
      break;  // the thread runs already: nothing may throw past it
    }
    spare_.push_back(pictures_.back().get());
  }
}

// Work checks stop_ before the queue, so it finishes the picture in hand and leaves later ones
// unencoded; call WaitIdle first when they are all wanted.
EncodeQueue::~EncodeQueue() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

SessionPicture* EncodeQueue::Acquire() {
  std::unique_lock<std::mutex> guard(lock_);
  if (queued_.size() >= maxFrames_) {
    ++waits_;
    CountQueueWait();
    room_.wait(guard, [this] { return queued_.size() < maxFrames_; });
  }
  if (!spare_.empty()) {
    SessionPicture* p = spare_.back();
    spare_.pop_back();
    return p;
  }
  // Allocating and clearing a picture is slow, so the worker is not kept from the lock meanwhile.
  guard.unlock();
  std::unique_ptr<SessionPicture> made = SessionPicture::Make(codedWidth_, codedHeight_);
  if (made == nullptr) return nullptr;
  SessionPicture* p = made.get();
  guard.lock();
  try {
    pictures_.push_back(std::move(made));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Room for it in spare_ whenever it comes back, so that giving it back cannot fail.
  try {
    spare_.reserve(pictures_.size());
  } catch (const std::bad_alloc&) {
    pictures_.pop_back();
    return nullptr;
  }
  return p;
}

void EncodeQueue::Submit(SessionPicture* picture) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    queued_.push_back(picture);
  }
  work_.notify_one();
}

void EncodeQueue::GiveBack(SessionPicture* picture) {
  std::lock_guard<std::mutex> guard(lock_);
  spare_.push_back(picture);
}

// Appends to *units and clears the stored error, so a failure is reported once, possibly calls
// after the frame that caused it.
OSStatus EncodeQueue::Collect(std::vector<AccessUnit>* units) {
  std::lock_guard<std::mutex> guard(lock_);
  for (AccessUnit& u : units_) units->push_back(std::move(u));
  units_.clear();
  OSStatus err = error_;
  error_ = noErr;
  return err;
}

// Units are stored under the same lock hold that empties the queue, so a Collect after this sees
// every finished frame.
void EncodeQueue::WaitIdle() {
  std::unique_lock<std::mutex> guard(lock_);
  room_.wait(guard, [this] { return queued_.empty(); });
}

void EncodeQueue::Work() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    work_.wait(guard, [this] { return stop_ || !queued_.empty(); });
    if (stop_) return;
    SessionPicture* p = queued_.front();
    // The picture stays at the front of queued_ while it is encoded, so it still counts towards
    // maxFrames_ and WaitIdle waits for it too.
    guard.unlock();
    AccessUnit unit;
    bool produced = false;
    const OSStatus err = run_.Encode(&p->picture, &unit, &produced);
    guard.lock();
    queued_.pop_front();
    spare_.push_back(p);
    if (err != noErr && error_ == noErr) error_ = err;
    if (produced) {
      try {
        units_.push_back(std::move(unit));
      } catch (const std::bad_alloc&) {
        if (error_ == noErr) error_ = memFullErr;  // the frame is lost: the next call says so
      }
    }
    // Acquire and WaitIdle wait on room_ for different conditions, so all waiters must wake.
    room_.notify_all();
  }
}

}  // namespace quorvel::codec
