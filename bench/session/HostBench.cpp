// A live host: records raw 32-bit frames through the C interface as a game or screen
// recorder does, each frame submitted with CompressFrame at its display time (paced) or as
// soon as the previous call returned (unpaced), and reports the time spent inside each
// CompressFrame call, the throughput and the peak memory of the whole recording.
//
//   session_host_bench --input=RAW --size=WxH --fps=N [--frames=N] [--unpaced]
//                      [--synchronous] [--threads=N] [--lookahead-threads=N] [--trace] OUT.mov
//
// RAW holds frames of 4 bytes a pixel (blue, green, red, unused), read one at a time as a
// host would get them; the frames repeat from the start when --frames asks for more.
// --synchronous encodes on the caller's thread (the session thread off) and, unless
// --threads is given, leaves x264 its automatic thread count: the session as it was before
// the session thread. --threads=-1 gives x264 its automatic thread count in any mode.
// One line of results goes to standard output:
//   frames fps_wall p50_ms p99_ms max_ms over_interval complete_ms peak_MiB queue_waits
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SessionTuning.h"
#include "quorvel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string input;
  std::string output;
  int width = 0;
  int height = 0;
  double fps = 30;
  long frames = 0;  // 0: as many as the input holds
  bool paced = true;
  bool synchronous = false;
  bool trace = false;  // every call's time to standard error
  int threads = 0;
  int lookaheadThreads = 0;
  int queueFrames = 0;  // 0: the library's depth
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&a](const char* name) -> const char* {
      const std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--input=")) {
      o->input = v;
    } else if (const char* v2 = value("--size=")) {
      if (std::sscanf(v2, "%dx%d", &o->width, &o->height) != 2) return false;
    } else if (const char* v3 = value("--fps=")) {
      o->fps = std::atof(v3);
    } else if (const char* v4 = value("--frames=")) {
      o->frames = std::atol(v4);
    } else if (const char* v5 = value("--threads=")) {
      o->threads = std::atoi(v5);
    } else if (const char* v6 = value("--lookahead-threads=")) {
      o->lookaheadThreads = std::atoi(v6);
    } else if (const char* v7 = value("--queue-frames=")) {
      o->queueFrames = std::atoi(v7);
    } else if (a == "--unpaced") {
      o->paced = false;
    } else if (a == "--synchronous") {
      o->synchronous = true;
    } else if (a == "--trace") {
      o->trace = true;
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else {
      o->output = a;
    }
  }
  return !o->input.empty() && !o->output.empty() && o->width > 0 && o->height > 0 && o->fps > 0;
}

int FrameTime(long index, double fps) { return static_cast<int>(std::floor(index * 1000.0 / fps)); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p * v.size())) - 1);
  return v[at];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: session_host_bench --input=RAW --size=WxH --fps=N [--frames=N] [--unpaced] [--synchronous] "
                 "[--threads=N] [--lookahead-threads=N] [--queue-frames=N] OUT.mov\n");
    return 2;
  }
  quorvel::codec::SessionTuning tuning;
  tuning.queue = !o.synchronous;
  tuning.threads = o.threads != 0 ? o.threads : (o.synchronous ? -1 : 0);
  tuning.lookaheadThreads = o.lookaheadThreads;
  tuning.queueFrames = static_cast<std::size_t>(std::max(o.queueFrames, 0));
  quorvel::codec::SetSessionTuning(tuning);

  const int fd = open(o.input.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(o.input.c_str());
    return 1;
  }
  const std::size_t frameBytes = static_cast<std::size_t>(o.width) * o.height * 4;
  std::vector<unsigned char> frame(frameBytes);
  auto readFrame = [&]() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::size_t got = 0;
      while (got < frameBytes) {
        const ssize_t n = read(fd, frame.data() + got, frameBytes - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == frameBytes) return true;
      if (o.frames == 0 || lseek(fd, 0, SEEK_SET) != 0) return false;  // start again from the first frame
    }
    return false;
  };

  if (InitializeQT() == 0 ||
      SetCodecParams(nullptr, nullptr, static_cast<int>(std::lround(o.fps * 65536)),
                     static_cast<int>(std::lround(o.fps * 10)), 0, 0, 0x200, 0, 0, 0) == 0 ||
      CreateCompressionSession(o.width, o.height) == 0 || CreateMovieFileQT(const_cast<char*>(o.output.c_str())) == 0 ||
      BeginMediaEditsQT(0) == 0) {
    std::fprintf(stderr, "session_host_bench: cannot start the recording (error %d)\n", GetLastErrorQT());
    return 1;
  }

  std::vector<double> latencies;
  latencies.reserve(o.frames > 0 ? static_cast<std::size_t>(o.frames) : 4096);
  const double interval = 1000.0 / o.fps;
  const Clock::time_point start = Clock::now();
  long index = 0;
  for (; o.frames == 0 || index < o.frames; ++index) {
    if (!readFrame()) break;
    if (o.paced) std::this_thread::sleep_until(start + std::chrono::microseconds(std::lround(index * 1e6 / o.fps)));
    const int time = FrameTime(index, o.fps);
    const Clock::time_point before = Clock::now();
    const int ok = CompressFrame(time, FrameTime(index + 1, o.fps) - time, frame.data());
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    if (ok == 0 || GetLastErrorQT() != 0) {
      std::fprintf(stderr, "session_host_bench: frame %ld failed (error %d)\n", index, GetLastErrorQT());
      return 1;
    }
  }
  const Clock::time_point completing = Clock::now();
  AnotherPassRequired();
  const Clock::time_point end = Clock::now();
  EndMediaEditsQT();
  DestroyCompressionSession();
  UninitializeQT();
  close(fd);

  if (o.trace) {
    for (std::size_t i = 0; i < latencies.size(); ++i) std::fprintf(stderr, "%zu %.3f\n", i, latencies[i]);
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double wall = std::chrono::duration<double>(end - start).count();
  const long over = std::count_if(latencies.begin(), latencies.end(), [interval](double t) { return t > interval; });
  std::printf("%ld %.1f %.2f %.2f %.2f %ld %.0f %.1f %zu\n", index, index / wall, Percentile(latencies, 0.5),
              Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()), over,
              std::chrono::duration<double, std::milli>(end - completing).count(), usage.ru_maxrss / 1024.0,
              quorvel::codec::QueueWaits());
  return 0;
}
