// soak_recorder: one long recording through the C interface, for the soak script.
//   soak_recorder OUT.mov WIDTH HEIGHT FRAMES FIRST_MS STEP_MS [noise|flat] [LAST_DURATION_MS]
// Frame i is given at display time FIRST_MS + i * STEP_MS (computed in 64 bits and then
// handed over as the int the interface takes, so a time past INT_MAX wraps as it would in a
// host that counts in int) with a duration of STEP_MS, the last one with LAST_DURATION_MS.
// Noise frames compress badly and make large files fast; flat frames with a moving bar make
// small ones. Prints the frames accepted, the first refusal and the error after the end.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel.h"

namespace {

void Fill(std::vector<std::uint8_t>& frame, int width, int height, long long index, bool noise) {
  if (noise) {
    // xorshift64*: fast enough to make every frame new.
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(index + 1);
    auto* words = reinterpret_cast<std::uint64_t*>(frame.data());
    for (std::size_t i = 0; i < frame.size() / 8; ++i) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      words[i] = x * 0x2545F4914F6CDD1Dull;
    }
    return;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      const bool bar = (x + index) % width < width / 4 + 1;
      p[0] = bar ? 240 : 40;
      p[1] = bar ? 240 : 120;
      p[2] = bar ? 240 : 200;
      p[3] = 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: soak_recorder OUT.mov WIDTH HEIGHT FRAMES FIRST_MS STEP_MS [noise|flat] [LAST_MS]\n");
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const long long frames = std::atoll(argv[4]);
  const long long first = std::atoll(argv[5]);
  const long long step = std::atoll(argv[6]);
  const bool noise = argc > 7 && std::strcmp(argv[7], "noise") == 0;
  const long long lastDuration = argc > 8 ? std::atoll(argv[8]) : step;
  const int fps = static_cast<int>(step >= 1000 ? 1 : 1000 / step);

  const auto started = std::chrono::steady_clock::now();
  if (InitializeQT() == 0 ||
      SetCodecParams(nullptr, nullptr, fps << 16, 30, 0, 0, noise ? 0x3FF : 0x200, 0, 0, 0) == 0 ||
      CreateCompressionSession(width, height) == 0 || CreateMovieFileQT(argv[1]) == 0 || BeginMediaEditsQT(0) == 0) {
    std::printf("setup failed: error %d\n", GetLastErrorQT());
    return 1;
  }
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
  long long accepted = 0;
  long long firstRefused = -1;
  int refusedError = 0;
  for (long long i = 0; i < frames; ++i) {
    Fill(frame, width, height, i, noise);
    const auto time = static_cast<int>(static_cast<std::uint32_t>(first + i * step));
    const auto duration = static_cast<int>(i + 1 == frames ? lastDuration : step);
    if (CompressFrame(time, duration, frame.data()) == 1) {
      ++accepted;
    } else if (firstRefused < 0) {
      firstRefused = i;
      refusedError = GetLastErrorQT();
      std::printf("frame %lld at %d refused: error %d\n", i, time, refusedError);
    }
  }
  AnotherPassRequired();
  const int passError = GetLastErrorQT();
  EndMediaEditsQT();
  const int endError = GetLastErrorQT();
  CloseMovieFileQT();
  DestroyCompressionSession();
  UninitializeQT();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("accepted %lld of %lld frames, completion error %d, end error %d, %.1f s\n", accepted, frames, passError,
              endError, seconds);
  return endError == 0 && passError == 0 ? 0 : 1;
}
