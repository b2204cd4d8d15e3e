#include "CaptureSound.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#if QUORVEL_HAVE_PULSE
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#endif

namespace quorvel::cli {

bool ParseSoundSource(const char* text, SoundSource* source) {
  static const struct {
    const char* name;
    SoundSource source;
  } kSources[] = {{"default", SoundSource::kDefault},
                  {"monitor", SoundSource::kMonitor},
                  {"mic", SoundSource::kMic},
                  {"none", SoundSource::kNone}};
  for (const auto& s : kSources) {
    if (std::strcmp(text, s.name) == 0) {
      *source = s.source;
      return true;
    }
  }
  return false;
}

namespace {

constexpr int kFrameBytes = SoundCapture::kChannels * 2;  // signed 16-bit samples
constexpr int kReadFrames = SoundCapture::kRate / 50;     // 20 ms a read

std::int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void PutLE(std::uint8_t* p, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

struct SoundCapture::Stream {
  std::string name;  // in messages
  std::string rawPath;
  std::FILE* raw = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::int64_t firstSampleAt = 0;  // the monotonic clock's nanoseconds, 0 before any
  std::string error;
#if QUORVEL_HAVE_PULSE
  pa_simple* pa = nullptr;

  void Read() {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kReadFrames) * kFrameBytes);
    while (!stop.load()) {
      int code = 0;
      if (pa_simple_read(pa, buffer.data(), buffer.size(), &code) < 0) {
        error = std::string("reading the sound failed: ") + pa_strerror(code);
        return;
      }
      if (firstSampleAt == 0) {
        // The first sample of this read was taken the data's length and the latency ago.
        const pa_usec_t latency = pa_simple_get_latency(pa, &code);
        const std::int64_t length = static_cast<std::int64_t>(kReadFrames) * 1000000000 / kRate;
        firstSampleAt = MonotonicNs() - static_cast<std::int64_t>(latency) * 1000 - length;
      }
      if (std::fwrite(buffer.data(), 1, buffer.size(), raw) != buffer.size()) {
        error = std::string("writing the sound failed: ") + std::strerror(errno);
        return;
      }
    }
  }
#endif

  ~Stream() {
    stop.store(true);
    if (thread.joinable()) thread.join();
#if QUORVEL_HAVE_PULSE
    if (pa != nullptr) pa_simple_free(pa);
#endif
    if (raw != nullptr) std::fclose(raw);
  }
};

SoundCapture::SoundCapture() = default;
SoundCapture::~SoundCapture() = default;

#if QUORVEL_HAVE_PULSE
namespace {

// Asks the server for its default output and input; false with the reason when no server
// answers (without starting one).
bool ServerDefaults(std::string* sink, std::string* source, std::string* why) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "quorvel capture");
  bool ok = false;
  struct Answer {
    std::string sink;
    std::string source;
    bool done = false;
  } answer;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
    }
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      pa_operation* o = pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* data) {
            auto* a = static_cast<Answer*>(data);
            if (info != nullptr) {
              a->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
              a->source = info->default_source_name != nullptr ? info->default_source_name : "";
            }
            a->done = true;
          },
          &answer);
      while (o != nullptr && !answer.done && pa_operation_get_state(o) == PA_OPERATION_RUNNING) {
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
      }
      if (o != nullptr) pa_operation_unref(o);
      ok = answer.done;
    }
  }
  if (!ok) *why = std::string("no PulseAudio server answers: ") + pa_strerror(pa_context_errno(context));
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  *sink = answer.sink;
  *source = answer.source;
  return ok;
}

}  // namespace
#endif

bool SoundCapture::Open(SoundSource source, const std::string& directory, std::string* why) {
#if QUORVEL_HAVE_PULSE
  std::string sink;
  std::string input;
  if (!ServerDefaults(&sink, &input, why)) return false;
  // The devices: the default output's monitor, the default input, or both (one when the
  // default input is that monitor already).
  std::vector<std::pair<std::string, std::string>> devices;  // device, name in messages
  const bool monitor = source == SoundSource::kMonitor || source == SoundSource::kDefault;
  const bool mic =
      source == SoundSource::kMic || (source == SoundSource::kDefault && !input.empty() && input != sink + ".monitor");
  if (monitor) {
    if (sink.empty()) {
      *why = "the sound server has no default output to record";
      return false;
    }
    devices.emplace_back(sink + ".monitor", "the desktop's sound (" + sink + ".monitor)");
  }
  if (mic) {
    if (input.empty()) {
      *why = "the sound server has no default input to record";
      return false;
    }
    devices.emplace_back(input, "the microphone (" + input + ")");
  }
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kRate;
  spec.channels = kChannels;
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(kReadFrames * kFrameBytes);
  for (const auto& [device, name] : devices) {
    auto stream = std::make_unique<Stream>();
    stream->name = name;
    stream->rawPath = directory + "/sound" + std::to_string(streams_.size()) + ".raw";
    stream->raw = std::fopen(stream->rawPath.c_str(), "w+b");
    if (stream->raw == nullptr) {
      *why = "cannot make " + stream->rawPath + ": " + std::strerror(errno);
      return false;
    }
    int code = 0;
    stream->pa = pa_simple_new(nullptr, "quorvel capture", PA_STREAM_RECORD, device.c_str(), "screen capture", &spec,
                               nullptr, &attributes, &code);
    if (stream->pa == nullptr) {
      *why = "cannot record " + name + ": " + pa_strerror(code);
      return false;
    }
    streams_.push_back(std::move(stream));
  }
  wavPath_ = directory + "/sound.wav";
  for (auto& s : streams_) s->thread = std::thread([stream = s.get()] { stream->Read(); });
  return true;
#else
  (void)source;
  (void)directory;
  *why = "this quorvel was built without PulseAudio";
  return false;
#endif
}

void SoundCapture::Start(std::int64_t start) { start_ = start; }

bool SoundCapture::Finish(double seconds, std::string* why) {
  for (auto& s : streams_) {
    s->stop.store(true);
    if (s->thread.joinable()) s->thread.join();
    if (!s->error.empty()) *why = s->name + ": " + s->error;  // what was read is kept
    std::fflush(s->raw);
  }
  const long total = std::max(0L, std::lround(seconds * kRate));
  std::FILE* wav = std::fopen(wavPath_.c_str(), "wb");
  if (wav == nullptr) {
    *why = "cannot make " + wavPath_ + ": " + std::strerror(errno);
    return false;
  }
  // A canonical 44-byte header: PCM, 16-bit, the rate and channels above.
  std::uint8_t header[44] = {};
  const std::uint32_t dataBytes =
      static_cast<std::uint32_t>(std::min<long>(total, 0x7FFFFFFF / kFrameBytes - 64) * kFrameBytes);
  std::memcpy(header, "RIFF", 4);
  PutLE(header + 4, 36 + dataBytes, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLE(header + 16, 16, 4);
  PutLE(header + 20, 1, 2);
  PutLE(header + 22, kChannels, 2);
  PutLE(header + 24, kRate, 4);
  PutLE(header + 28, kRate * kFrameBytes, 4);
  PutLE(header + 32, kFrameBytes, 2);
  PutLE(header + 34, 16, 2);
  std::memcpy(header + 36, "data", 4);
  PutLE(header + 40, dataBytes, 4);
  bool ok = std::fwrite(header, 1, sizeof header, wav) == sizeof header;
  // Each stream's frame n of the picture is its own frame n + offset.
  std::vector<long> offsets;
  for (auto& s : streams_) {
    offsets.push_back(
        s->firstSampleAt == 0 ? 0 : std::lround(static_cast<double>(start_ - s->firstSampleAt) * kRate / 1e9));
  }
  constexpr long kChunk = 4096;
  std::vector<std::int32_t> mix(static_cast<std::size_t>(kChunk) * kChannels);
  std::vector<std::int16_t> samples(mix.size());
  const long frames = static_cast<long>(dataBytes / kFrameBytes);
  for (long at = 0; ok && at < frames; at += kChunk) {
    const long count = std::min(kChunk, frames - at);
    std::fill(mix.begin(), mix.end(), 0);
    for (std::size_t k = 0; k < streams_.size(); ++k) {
      const long from = at + offsets[k];
      const long skip = std::max(0L, -from);  // silence before the stream began
      if (skip >= count || fseeko(streams_[k]->raw, static_cast<off_t>(from + skip) * kFrameBytes, SEEK_SET) != 0) {
        continue;
      }
      const std::size_t got =
          std::fread(samples.data(), kFrameBytes, static_cast<std::size_t>(count - skip), streams_[k]->raw);
      for (std::size_t i = 0; i < got * kChannels; ++i)
        mix[static_cast<std::size_t>(skip) * kChannels + i] += samples[i];
    }
    for (long i = 0; i < count * kChannels; ++i) {
      samples[static_cast<std::size_t>(i)] =
          static_cast<std::int16_t>(std::clamp(mix[static_cast<std::size_t>(i)], -32768, 32767));
    }
    ok = std::fwrite(samples.data(), kFrameBytes, static_cast<std::size_t>(count), wav) ==
         static_cast<std::size_t>(count);
  }
  if (std::fclose(wav) != 0) ok = false;
  if (!ok) *why = "writing " + wavPath_ + " failed: " + std::strerror(errno);
  return ok;
}

}  // namespace quorvel::cli
