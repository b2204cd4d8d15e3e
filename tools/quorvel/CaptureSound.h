// The sound of quorvel capture: the desktop's sound (the default output's monitor) and/or
// the microphone (the default input), recorded through a PulseAudio server (PipeWire's
// Pulse server answers the same) while the picture is grabbed. Each stream is read on the
// client library's thread into a raw file, with the moment of its first sample; at the end the streams
// are lined up with the picture's start (sound before it left out, silence where a stream
// began later), mixed, and written as a WAV file, which the capture converts to AAC and
// adds as the movie's sound track.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::cli {

enum class SoundSource { kNone, kDefault, kMonitor, kMic };

// "default", "monitor", "mic" or "none"; false for anything else.
bool ParseSoundSource(const char* text, SoundSource* source);

class SoundCapture {
 public:
  SoundCapture();
  ~SoundCapture();
  SoundCapture(const SoundCapture&) = delete;
  SoundCapture& operator=(const SoundCapture&) = delete;

  // Connects the streams of `source`, kept in `directory`; false with the reason in *why
  // (no server, no such source, or this quorvel built without PulseAudio).
  bool Open(SoundSource source, const std::string& directory, std::string* why);
  // Starts reading; `start` is the picture's time 0 on the monotonic clock (nanoseconds).
  void Start(std::int64_t start);
  // Stops reading and writes the WAV file covering `seconds` of picture from its start
  // (the sound stops where the picture does); false with the reason in *why.
  bool Finish(double seconds, std::string* why);
  const std::string& wavPath() const { return wavPath_; }
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;
  struct Stream;  // one recorded device (CaptureSound.cpp)

 private:
  struct Server;
  void Close();
  std::unique_ptr<Server> server_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::string wavPath_;
  std::int64_t start_ = 0;
};

}  // namespace quorvel::cli
