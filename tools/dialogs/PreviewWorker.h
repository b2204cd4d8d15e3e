// The thread that encodes the settings dialog's previews, on Linux and on Windows alike.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "Preview.h"

namespace quorvel::dialogs {

// Encodes previews on a thread of its own, always the latest settings asked for: a request
// made while one is encoded replaces any still waiting. Each result goes to `deliver`, on the
// worker's thread and under its lock, so that nothing is delivered once destruction starts;
// `deliver` hands it to the dialog's own thread and returns.
class PreviewWorker {
 public:
  using Maker = PreviewResult (*)(const PreviewImage& test, const SCImageSettings& settings);
  using Deliver = std::function<void(const SCImageSettings& settings, PreviewResult result)>;

  PreviewWorker(PreviewImage image, Maker make, Deliver deliver)
      : image_(std::move(image)), make_(make), deliver_(std::move(deliver)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~PreviewWorker() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  PreviewWorker(const PreviewWorker&) = delete;
  PreviewWorker& operator=(const PreviewWorker&) = delete;

  void Request(const SCImageSettings& settings) {
    {
      std::lock_guard lock(mutex_);
      pending_ = settings;
    }
    wake_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      SCImageSettings settings;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return quit_ || pending_.has_value(); });
        if (quit_) return;
        settings = *pending_;
        pending_.reset();
      }
      PreviewResult result = make_(image_, settings);
      std::lock_guard lock(mutex_);
      if (quit_) return;
      deliver_(settings, std::move(result));
    }
  }

  const PreviewImage image_;
  const Maker make_;
  const Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<SCImageSettings> pending_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace quorvel::dialogs
