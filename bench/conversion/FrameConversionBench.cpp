// The frame conversion as a recording runs it (both passes, row by row through one planar
// row: ConvertFrameTo2vuy) at each level, beside libswscale's BGRA -> UYVY422 at
// full range on one thread and a memcpy of the source frame, in one run. Source frames
// rotate through more memory than the last-level cache, so that every frame is read from
// memory as a host's frame would be. At the end the figures are printed as multiples of
// the memcpy.
#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "conversion/ColourTables.h"
#include "conversion/ConversionLevel.h"
#include "conversion/FrameConversion.h"

using namespace quorvel;

namespace {

// Times a plain copy, the library's own conversion at each supported level and libswscale on the
// same source frames, for both sizes listed here. Registration names each run kind/size, such as
// "memcpy/1920x1080"; the reporter stores times under that name and looks them up again for the
// closing table, so the two spellings must agree. Runs of one size share a single Frames object,
// built on first use outside the timed loops. They also share its output buffers, so they must run
// one after another.
constexpr std::pair<int32_t, int32_t> kSizes[] = {{1920, 1080}, {1280, 720}};

// sysconf gives zero or a negative value for a cache size it does not know. The level 2 size then
// stands in for level 3, and 64 MiB for both.
size_t LastLevelCacheBytes() {
  const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  const long bytes = l3 > 0 ? l3 : l2;
  return bytes > 0 ? static_cast<size_t>(bytes) : size_t{64} << 20;
}

// Source frames of one size, rotating through at least twice the last-level cache, and the
// buffers the passes write: the planar row scratch and a pixel buffer with padded rows.
class Frames {
 public:
  // With a 64 MiB cache, a 1920x1080 frame takes 8294400 bytes, 134217728 / 8294400 gives 16, and
  // one more makes 17 frames. Rows are rounded up to a multiple of 64 bytes after adding one spare
  // pixel: 2 * 1921 = 3842 becomes 3904.
  Frames(int32_t width, int32_t height)
      : width_(width),
        height_(height),
        frameBytes_(static_cast<size_t>(width) * static_cast<size_t>(height) * 4),
        count_(std::max<size_t>(3, 2 * LastLevelCacheBytes() / frameBytes_ + 1)),
        sources_(count_ * frameBytes_),
        planar_(FrameRowScratchBytes(width)),
        rowBytes_((2 * (static_cast<ptrdiff_t>(width) + 1) + 63) & ~ptrdiff_t{63}),
        pixels_(static_cast<size_t>(rowBytes_) * static_cast<size_t>(height)),
        copy_(frameBytes_) {
    // The fixed seed gives the same pixels in every process, so figures from separate runs rest on
    // equal input.
    std::mt19937 random(42);
    for (size_t i = 0; i + 4 <= sources_.size(); i += 4) {
      const auto word = static_cast<uint32_t>(random());
      std::memcpy(&sources_[i], &word, 4);
    }
  }

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  size_t FrameBytes() const { return frameBytes_; }
  // Callers pass a counter that only grows; the modulo wraps it to the first frame after the last.
  const uint8_t* Source(size_t i) const { return sources_.data() + (i % count_) * frameBytes_; }
  uint8_t* Planar() { return planar_.data(); }
  uint8_t* Pixels() { return pixels_.data(); }
  ptrdiff_t RowBytes() const { return rowBytes_; }
  uint8_t* Copy() { return copy_.data(); }

 private:
  // Members are initialised in the order declared here: frameBytes_ must precede count_ and the
  // buffers sized from it, and rowBytes_ must precede pixels_.
  int32_t width_, height_;
  size_t frameBytes_, count_;
  std::vector<uint8_t> sources_, planar_;
  ptrdiff_t rowBytes_;
  std::vector<uint8_t> pixels_, copy_;
};

// The benchmark library may call a run function several times while it settles the iteration
// count; the static map keeps those calls from refilling the frames. There is no lock, so calls
// must come from one thread.
Frames& FramesOf(int32_t width, int32_t height) {
  static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<Frames>> frames;
  auto& slot = frames[{width, height}];
  if (!slot) slot = std::make_unique<Frames>(width, height);
  return *slot;
}

void Memcpy(benchmark::State& state, int32_t width, int32_t height) {
  Frames& f = FramesOf(width, height);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(f.Copy(), f.Source(i++), f.FrameBytes());
    // Makes the compiler treat the written memory as read, so it cannot drop the copy as unused.
    benchmark::ClobberMemory();
  }
  // Throughput counts source bytes, 4 a pixel, in all three kinds of run, although the conversions
  // write only 2 a pixel.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.FrameBytes()));
}

void Conversion(benchmark::State& state, ConversionLevel level, int32_t width, int32_t height) {
  Frames& f = FramesOf(width, height);
  // Done before the loop so that building the tables is not timed.
  BuildColourTables();
  const ConversionLevel previous = GetConversionLevel();
  // A level other than the one asked for ends the run with an error, so its time never appears
  // under the wrong name.
  if (SetConversionLevel(level) != level) {
    state.SkipWithError("level not supported");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    ConvertFrameTo2vuy(f.Source(i++), width, height, true, f.Planar(), f.Pixels(), f.RowBytes());
    benchmark::ClobberMemory();
  }
  // The level stays set after this function returns, so the earlier one is put back for whatever
  // runs next.
  SetConversionLevel(previous);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.FrameBytes()));
}

// libswscale, bottom-up BGRA in (a negative stride from the last row) to UYVY422 out,
// full range in and out, BT.601 coefficients, one thread.
void Swscale(benchmark::State& state, int32_t width, int32_t height) {
  Frames& f = FramesOf(width, height);
  SwsContext* context = sws_alloc_context();
  // These options must be in place before sws_init_context, which builds the scaler from them.
  av_opt_set_int(context, "srcw", width, 0);
  av_opt_set_int(context, "srch", height, 0);
  av_opt_set_int(context, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(context, "dstw", width, 0);
  av_opt_set_int(context, "dsth", height, 0);
  av_opt_set_int(context, "dst_format", AV_PIX_FMT_UYVY422, 0);
  av_opt_set_int(context, "sws_flags", SWS_POINT, 0);
  av_opt_set_int(context, "threads", 1, 0);
  if (sws_init_context(context, nullptr, nullptr) < 0) {
    sws_freeContext(context);
    state.SkipWithError("sws_init_context failed");
    return;
  }
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  // The two 1s select full range for source and destination; brightness 0 and 1 << 16, which is
  // 1.0 in 16.16 fixed point, leave the picture unadjusted.
  sws_setColorspaceDetails(context, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
  const int sourceStride = -4 * width;
  const int destinationStride = static_cast<int>(f.RowBytes());
  size_t i = 0;
  for (auto _ : state) {
    // For 1920x1080 this is 1079 * 7680 = 8286720 bytes in, the start of the last row; the stride
    // of -7680 then walks back to the start of the frame.
    const uint8_t* lastRow = f.Source(i++) + static_cast<size_t>(height - 1) * static_cast<size_t>(4 * width);
    uint8_t* destination = f.Pixels();
    sws_scale(context, &lastRow, &sourceStride, 0, height, &destination, &destinationStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.FrameBytes()));
}

std::string SizeName(int32_t width, int32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// The console output, and at the end each time per frame as a multiple of the memcpy of
// the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour codes are used only on a terminal, which keeps redirected output plain.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string& name = run.run_name.function_name;
      // The first repetition is kept until a median arrives and replaces it: after 950, 870 and
      // 910 the entry is 950, then 910. Without repetitions there is no median and the single time
      // stands.
      if (median || times_.count(name) == 0) times_[name] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nPer frame, as multiples of a memcpy of the source frame (same run):\n");
    std::printf("%-10s %12s", "size", "memcpy us");
    for (const char* kind : kKinds) std::printf(" %8s", kind);
    std::printf(" %14s\n", "swscale/best");
    for (const auto& [width, height] : kSizes) {
      const std::string size = SizeName(width, height);
      const double memcpy = Time("memcpy/" + size);
      // A filter on the command line can leave out the memcpy run; without that divisor the row is
      // skipped.
      if (memcpy <= 0) continue;
      std::printf("%-10s %12.1f", size.c_str(), memcpy);
      double best = 0;
      for (const char* kind : kKinds) {
        const double t = Time(std::string(kind) + "/" + size);
        if (t > 0)
          std::printf(" %7.2fx", t / memcpy);
        else
          std::printf(" %8s", "-");
        // The best time is taken over the library's levels only. With memcpy 1000, avx2 1500,
        // ssse3 2000 and swscale 4500, the row shows 1.50x, 2.00x and 4.50x, and the last column
        // 4500 / 1500 = 3.0x.
        if (t > 0 && std::string(kind) != "swscale" && (best == 0 || t < best)) best = t;
      }
      const double swscale = Time("swscale/" + size);
      if (best > 0 && swscale > 0) std::printf(" %13.1fx", swscale / best);
      std::printf("\n");
    }
  }

 private:
  // A level gets a column only if its ConversionLevelName is spelled exactly as here.
  static constexpr const char* kKinds[] = {"avx2", "ssse3", "table", "swscale"};
  // Zero means that no time was recorded, which the table shows as a dash.
  double Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
};

void Register(const std::string& name, std::function<void(benchmark::State&)> run) {
  // The function is captured by value because the run starts long after Register has returned.
  // Microseconds here match the "memcpy us" heading.
  benchmark::RegisterBenchmark(name.c_str(), [run](benchmark::State& state) { run(state); })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

void RegisterAll() {
  for (const auto& [width, height] : kSizes) {
    const std::string size = SizeName(width, height);
    // Plain copies, because C++17 lambdas cannot capture structured bindings.
    const int32_t w = width;
    const int32_t h = height;
    Register("memcpy/" + size, [w, h](benchmark::State& s) { Memcpy(s, w, h); });
    // Counts down from the highest supported level to 0, so unsupported levels are not registered.
    for (int l = static_cast<int>(SupportedConversionLevel()); l >= 0; --l) {
      const auto level = static_cast<ConversionLevel>(l);
      Register(std::string(ConversionLevelName(level)) + "/" + size,
               [level, w, h](benchmark::State& s) { Conversion(s, level, w, h); });
    }
    Register("swscale/" + size, [w, h](benchmark::State& s) { Swscale(s, w, h); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  // Initialize removes the flags it knows from argv, so it must come before the check for
  // leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
