#include "CaptureSound.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#if QUORVEL_HAVE_PULSE
#include <pulse/pulseaudio.h>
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
constexpr std::size_t kEstimates = 50;                    // the first second's reads

#if QUORVEL_HAVE_PULSE
std::int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
#endif

void PutLE(std::uint8_t* p, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

struct SoundCapture::Stream {
  std::string name;  // in messages
  std::string rawPath;
  std::FILE* raw = nullptr;
  std::vector<std::int64_t> estimates;  // of the first sample's time, monotonic nanoseconds
  std::int64_t frames = 0;              // read so far
  std::string error;
#if QUORVEL_HAVE_PULSE
  pa_stream* stream = nullptr;
#endif

  // The first sample's time on the monotonic clock, 0 when nothing was read.
  std::int64_t FirstSampleAt() {
    if (estimates.empty()) return 0;
    std::sort(estimates.begin(), estimates.end());
    return estimates[estimates.size() / 2];
  }

  void Write(const void* data, std::size_t bytes) {
    static const std::uint8_t kSilence[4096] = {};
    std::size_t done = 0;
    while (error.empty() && done < bytes) {
      const std::size_t n = data != nullptr ? bytes : std::min(bytes - done, sizeof kSilence);
      if (std::fwrite(data != nullptr ? data : kSilence, 1, n, raw) != n) {
        error = std::string("writing the sound failed: ") + std::strerror(errno);
      }
      done += n;
    }
    frames += static_cast<std::int64_t>(bytes / kFrameBytes);
  }

  ~Stream() {
    if (raw != nullptr) std::fclose(raw);
  }
};

#if QUORVEL_HAVE_PULSE
// The connection to the server, run by the client library's own thread: every call on the
// context or a stream holds its lock.
struct SoundCapture::Server {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Server() {
    if (loop != nullptr) pa_threaded_mainloop_stop(loop);
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop != nullptr) pa_threaded_mainloop_free(loop);
  }

  // Waits (the lock held) until `done` says so or the context fails.
  template <typename Done>
  bool Wait(Done done) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
      pa_threaded_mainloop_wait(loop);
    }
    return true;
  }
};

namespace {

void Signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// Takes what the server has recorded: data, or holes (lost data) as silence, so the file
// keeps the stream's time. Each call notes where the stream's first sample was taken: the
// last one read arrived now, after all the frames read so far. The latency the server
// reports is not used: on a null output's monitor it came out anywhere from -9 to +465 ms
// from one run to the next while the arrival times stayed within a few milliseconds of
// the moment the sound was played. One call's estimate may be late by a wake-up; the
// median of the first second's is not.
void ReadRecorded(pa_stream* p, std::size_t, void* data) {
  auto* s = static_cast<SoundCapture::Stream*>(data);
  const void* bytes = nullptr;
  std::size_t size = 0;
  while (pa_stream_readable_size(p) > 0) {
    if (pa_stream_peek(p, &bytes, &size) < 0 || size == 0) break;
    s->Write(bytes, size);
    pa_stream_drop(p);
  }
  if (s->estimates.size() < kEstimates) {
    s->estimates.push_back(MonotonicNs() - s->frames * 1000000000 / SoundCapture::kRate);
  }
}

}  // namespace
#else
struct SoundCapture::Server {};
#endif

SoundCapture::SoundCapture() = default;
SoundCapture::~SoundCapture() { Close(); }

void SoundCapture::Close() {
#if QUORVEL_HAVE_PULSE
  if (server_ != nullptr && server_->loop != nullptr) {
    pa_threaded_mainloop_lock(server_->loop);
    for (auto& s : streams_) {
      if (s->stream == nullptr) continue;
      pa_stream_set_read_callback(s->stream, nullptr, nullptr);
      pa_stream_disconnect(s->stream);
      pa_stream_unref(s->stream);
      s->stream = nullptr;
    }
    pa_threaded_mainloop_unlock(server_->loop);
  }
#endif
  server_.reset();
}

bool SoundCapture::Open(SoundSource source, const std::string& directory, std::string* why) {
#if QUORVEL_HAVE_PULSE
  server_ = std::make_unique<Server>();
  Server& server = *server_;
  server.loop = pa_threaded_mainloop_new();
  if (server.loop == nullptr) {
    *why = "the sound client cannot start";
    return false;
  }
  server.context = pa_context_new(pa_threaded_mainloop_get_api(server.loop), "quorvel capture");
  pa_context_set_state_callback(
      server.context, [](pa_context*, void* loop) { Signal(static_cast<pa_threaded_mainloop*>(loop)); }, server.loop);
  // No server is started for us: one that is not there is an error.
  if (pa_context_connect(server.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(server.loop) < 0) {
    *why = std::string("no PulseAudio server answers: ") + pa_strerror(pa_context_errno(server.context));
    return false;
  }
  pa_threaded_mainloop_lock(server.loop);
  struct Locked {
    pa_threaded_mainloop* loop;
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
  } locked{server.loop};
  if (!server.Wait([&] { return pa_context_get_state(server.context) == PA_CONTEXT_READY; })) {
    *why = std::string("no PulseAudio server answers: ") + pa_strerror(pa_context_errno(server.context));
    return false;
  }
  struct Defaults {
    std::string sink;
    std::string source;
    bool done = false;
    pa_threaded_mainloop* loop;
  } defaults{"", "", false, server.loop};
  pa_operation* o = pa_context_get_server_info(
      server.context,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* d = static_cast<Defaults*>(data);
        if (info != nullptr && info->default_sink_name != nullptr) d->sink = info->default_sink_name;
        if (info != nullptr && info->default_source_name != nullptr) d->source = info->default_source_name;
        d->done = true;
        Signal(d->loop);
      },
      &defaults);
  const bool answered = o != nullptr && server.Wait([&] { return defaults.done; });
  if (o != nullptr) pa_operation_unref(o);
  if (!answered) {
    *why = std::string("the sound server does not answer: ") + pa_strerror(pa_context_errno(server.context));
    return false;
  }
  // The devices: the default output's monitor, the default input, or both (one when the
  // default input is that monitor already).
  std::vector<std::pair<std::string, std::string>> devices;  // device, name in messages
  const bool monitor = source == SoundSource::kMonitor || source == SoundSource::kDefault;
  const bool mic = source == SoundSource::kMic || (source == SoundSource::kDefault && !defaults.source.empty() &&
                                                   defaults.source != defaults.sink + ".monitor");
  if (monitor) {
    if (defaults.sink.empty()) {
      *why = "the sound server has no default output to record";
      return false;
    }
    devices.emplace_back(defaults.sink + ".monitor", "the desktop's sound (" + defaults.sink + ".monitor)");
  }
  if (mic) {
    if (defaults.source.empty()) {
      *why = "the sound server has no default input to record";
      return false;
    }
    devices.emplace_back(defaults.source, "the microphone (" + defaults.source + ")");
  }
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kRate;
  spec.channels = kChannels;
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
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
    stream->stream = pa_stream_new(server.context, "screen capture", &spec, nullptr);
    if (stream->stream == nullptr) {
      *why = "cannot record " + name + ": " + pa_strerror(pa_context_errno(server.context));
      return false;
    }
    pa_stream_set_state_callback(
        stream->stream, [](pa_stream*, void* loop) { Signal(static_cast<pa_threaded_mainloop*>(loop)); }, server.loop);
    pa_stream_set_read_callback(stream->stream, ReadRecorded, stream.get());
    // Fragments of 20 ms: the server hands the sound over soon after it is taken.
    const auto flags = PA_STREAM_ADJUST_LATENCY;
    pa_stream* p = stream->stream;
    streams_.push_back(std::move(stream));
    if (pa_stream_connect_record(p, device.c_str(), &attributes, flags) < 0 ||
        !server.Wait([&] { return pa_stream_get_state(p) != PA_STREAM_CREATING; }) ||
        pa_stream_get_state(p) != PA_STREAM_READY) {
      *why = "cannot record " + name + ": " + pa_strerror(pa_context_errno(server.context));
      return false;
    }
  }
  wavPath_ = directory + "/sound.wav";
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
  Close();  // the recording ends here: the client's thread is stopped
  for (auto& s : streams_) {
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
    const std::int64_t first = s->FirstSampleAt();
    offsets.push_back(first == 0 ? 0 : std::lround(static_cast<double>(start_ - first) * kRate / 1e9));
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
