// Imports a sound file a number of times and prints the median wall time of one import, the
// packet count and the peak resident memory: the sound side of bench/sound/import_bench.sh.
//   sound_import_time FILE [REPEATS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sound/SoundImport.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> seconds;
  std::size_t packets = 0;
  bool decoded = false;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    quorvel::sound::ImportedSound sound;
    const OSErr err = quorvel::sound::ImportSoundFile(argv[1], &sound);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (err != noErr) {
      std::fprintf(stderr, "import failed: %d\n", err);
      return 1;
    }
    packets = sound.packets.size();
    decoded = sound.dataIsDecoded;
  }
  std::sort(seconds.begin(), seconds.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.4f %zu %.1f %d\n", seconds[seconds.size() / 2], packets, usage.ru_maxrss / 1024.0, decoded ? 1 : 0);
  return 0;
}
