// Session throughput at 1920 x 1080 for each quality level, against x264 driven directly
// with the same parameters on the same I420 pictures, in the same run; and the 4:2:2 to
// 4:2:0 step on its own. After the runs a table gives session / direct time per frame and
// the conversion's share of the session's time per frame.
//
// Both loops read their pictures from memory as they are (24 different pictures, cycled,
// so none is still in the cache when it comes round again): '2vuy' pixel buffers for the
// session, the same pictures as I420 for x264. Session and direct runs alternate, round by
// round, so that both see the same load on a shared machine; the table gives the ratio of
// the medians and of the fastest runs, and the step's share of the session's time per
// frame for pictures not in the cache (the slower case; behind the library's frame
// conversion the buffer has just been written).
//
//   session_bench [--frames=N] [--rounds=R]   (defaults: 240 frames, 5 rounds)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ChromaConversion.h"
#include "ChromaLevel.h"
#include "ConversionCrew.h"
#include "EncoderSettings.h"
#include "PixelBuffer.h"
#include "platform/ImageCompression.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kDistinctFrames = 24;  // cycled: moving content without gigabytes of input
int gFramesPerRun = 240;
int gRounds = 5;

struct Level {
  const char* name;
  CodecQ quality;
};
constexpr Level kLevels[] = {{"Min", codecMinQuality},   {"Low", codecLowQuality}, {"Normal", codecNormalQuality},
                             {"High", codecHighQuality}, {"Max", codecMaxQuality}, {"Lossless", codecLosslessQuality}};

// Options as the library builds them from the host's parameters (60 fps, quality only).
quorvel::codec::OptionValues OptionsFor(CodecQ quality) {
  quorvel::codec::OptionValues o;
  o.allowTemporalCompression = true;
  o.allowFrameReordering = true;
  o.durationsNeeded = true;
  o.allowFrameTimeChanges = true;
  o.quality = quality;
  o.expectedFrameRate = 60 << 16;
  return o;
}

// A screen-like picture: a panning texture with soft gradients and sharp edges, full-range
// '2vuy' as the frame conversion writes it.
void DrawFrame(int frame, UInt8* base, std::size_t rowBytes) {
  for (int y = 0; y < kHeight; ++y) {
    UInt8* row = base + static_cast<std::size_t>(y) * rowBytes;
    for (int x = 0; x < kWidth; x += 2) {
      int u = x + frame * 6;
      int v = y + frame * 2;
      int luma =
          128 + static_cast<int>(60 * std::sin(u * 0.013) * std::cos(v * 0.021)) + (((u >> 5) ^ (v >> 5)) & 1) * 40;
      UInt32 h = static_cast<UInt32>(u) * 2654435761u ^ static_cast<UInt32>(v) * 40503u;
      int grain = static_cast<int>((h >> 13) & 7) - 3;
      row[2 * x] = static_cast<UInt8>(128 + 50 * std::sin(v * 0.005));
      row[2 * x + 1] = static_cast<UInt8>(std::clamp(luma + grain, 0, 254));
      row[2 * x + 2] = static_cast<UInt8>(128 + 50 * std::cos(u * 0.004));
      row[2 * x + 3] = static_cast<UInt8>(std::clamp(luma - grain, 0, 254));
    }
  }
}

struct Source {
  Source() {
    pool = quorvel::cv::MakePool(kWidth, kHeight);
    for (int i = 0; i < kDistinctFrames; ++i) {
      CVPixelBufferRef buffer = nullptr;
      CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &buffer);
      CVPixelBufferLockBaseAddress(buffer, 0);
      DrawFrame(i, static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffer)), CVPixelBufferGetBytesPerRow(buffer));
      buffers.push_back(buffer);
      // The same pictures as I420, for x264 driven directly.
      std::vector<UInt8> planes(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2);
      quorvel::codec::PlanarImage image{
          {planes.data(), planes.data() + kWidth * kHeight, planes.data() + kWidth * kHeight * 5 / 4},
          {kWidth, kWidth / 2, kWidth / 2}};
      quorvel::codec::Convert2vuyToI420(static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffer)),
                                        CVPixelBufferGetBytesPerRow(buffer), kWidth, kHeight, image);
      i420.push_back(std::move(planes));
    }
  }
  __CVPixelBufferPool* pool = nullptr;
  std::vector<CVPixelBufferRef> buffers;
  std::vector<std::vector<UInt8>> i420;
};

Source& Frames() {
  static Source source;
  return source;
}

TimeValue64 TimeOf(int frame) { return frame * 1000 / 60; }

OSStatus CountBytes(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*) {
  *static_cast<std::size_t*>(refCon) += ICMEncodedFrameGetDataSize(frame);
  return noErr;
}

void BM_Session(benchmark::State& state, CodecQ quality) {
  Source& source = Frames();
  for (auto _ : state) {
    ICMCompressionSessionOptionsRef options = nullptr;
    ICMCompressionSessionOptionsCreate(nullptr, &options);
    quorvel::codec::OptionValues values = OptionsFor(quality);
    ICMCompressionSessionOptionsSetAllowTemporalCompression(options, values.allowTemporalCompression);
    ICMCompressionSessionOptionsSetAllowFrameReordering(options, values.allowFrameReordering);
    ICMCompressionSessionOptionsSetDurationsNeeded(options, values.durationsNeeded);
    ICMCompressionSessionOptionsSetAllowFrameTimeChanges(options, values.allowFrameTimeChanges);
    ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                            kICMCompressionSessionOptionsPropertyID_Quality, 4, &values.quality);
    ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                            kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, 4,
                                            &values.expectedFrameRate);
    std::size_t bytes = 0;
    ICMEncodedFrameOutputRecord record = {CountBytes, &bytes, nullptr};
    ICMCompressionSessionRef session = nullptr;
    state.PauseTiming();
    ICMCompressionSessionCreate(nullptr, kWidth, kHeight, kH264CodecType, 1000, options, nullptr, &record, &session);
    ICMCompressionSessionOptionsRelease(options);
    state.ResumeTiming();
    for (int i = 0; i < gFramesPerRun; ++i) {
      ICMCompressionSessionEncodeFrame(session, source.buffers[i % kDistinctFrames], TimeOf(i),
                                       TimeOf(i + 1) - TimeOf(i), 3, nullptr, nullptr, nullptr);
    }
    ICMCompressionSessionCompleteFrames(session, true, 0, 0);
    state.PauseTiming();
    ICMCompressionSessionRelease(session);
    state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / gFramesPerRun;
    state.ResumeTiming();
  }
  state.counters["ms_per_frame"] = benchmark::Counter(static_cast<double>(gFramesPerRun) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DirectX264(benchmark::State& state, CodecQ quality) {
  Source& source = Frames();
  for (auto _ : state) {
    state.PauseTiming();
    quorvel::codec::EncoderPlan plan = quorvel::codec::PlanFor(OptionsFor(quality), kWidth, kHeight, 1000);
    x264_param_t param;
    quorvel::codec::ConfigureEncoder(plan, quorvel::codec::RunSettings{}, &param);
    x264_t* encoder = x264_encoder_open(&param);
    state.ResumeTiming();
    x264_picture_t picture;
    x264_picture_init(&picture);
    picture.img.i_csp = X264_CSP_I420;
    picture.img.i_plane = 3;
    picture.img.i_stride[0] = kWidth;
    picture.img.i_stride[1] = picture.img.i_stride[2] = kWidth / 2;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    std::size_t bytes = 0;
    for (int i = 0; i < gFramesPerRun; ++i) {
      UInt8* planes = source.i420[i % kDistinctFrames].data();
      picture.img.plane[0] = planes;
      picture.img.plane[1] = planes + kWidth * kHeight;
      picture.img.plane[2] = planes + kWidth * kHeight * 5 / 4;
      picture.i_pts = TimeOf(i);
      int size = x264_encoder_encode(encoder, &nals, &count, &picture, &out);
      if (size > 0) bytes += static_cast<std::size_t>(size);
    }
    while (x264_encoder_delayed_frames(encoder) > 0) {
      int size = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
      if (size > 0) bytes += static_cast<std::size_t>(size);
    }
    state.PauseTiming();
    x264_encoder_close(encoder);
    state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / gFramesPerRun;
    state.ResumeTiming();
  }
  state.counters["ms_per_frame"] = benchmark::Counter(static_cast<double>(gFramesPerRun) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The step as the session runs it (helpers from ConversionCrew::HelpersFor) or on the
// caller's thread alone (range(0) == 0), on a buffer just written (range(1) == 1, as in a
// recording) or on pictures that are no longer in the cache (range(1) == 0), with the
// kernels of level range(2) (ChromaLevel.h; a level the processor lacks is skipped).
void BM_Convert422To420(benchmark::State& state) {
  Source& source = Frames();
  const auto level = static_cast<quorvel::codec::ChromaLevel>(state.range(2));
  if (quorvel::codec::SetChromaLevel(level) != level) {
    quorvel::codec::SetChromaLevel(quorvel::codec::SupportedChromaLevel());
    state.SkipWithError("level not supported here");
    return;
  }
  quorvel::codec::ConversionCrew crew(state.range(0) != 0 ? quorvel::codec::ConversionCrew::HelpersFor(kWidth, kHeight)
                                                          : 0);
  const bool hot = state.range(1) != 0;
  state.counters["helpers"] = crew.helpers();
  std::vector<UInt8> planes(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2);
  quorvel::codec::PlanarImage image{
      {planes.data(), planes.data() + kWidth * kHeight, planes.data() + kWidth * kHeight * 5 / 4},
      {kWidth, kWidth / 2, kWidth / 2}};
  const std::size_t rowBytes = CVPixelBufferGetBytesPerRow(source.buffers[0]);
  std::vector<UInt8> written(rowBytes * kHeight);
  int i = 0;
  for (auto _ : state) {
    const UInt8* next = static_cast<UInt8*>(CVPixelBufferGetBaseAddress(source.buffers[i++ % kDistinctFrames]));
    if (hot) {
      state.PauseTiming();
      std::memcpy(written.data(), next, written.size());
      next = written.data();
      state.ResumeTiming();
    }
    crew.Convert(next, rowBytes, kWidth, kHeight, image);
    benchmark::DoNotOptimize(planes.data());
  }
  quorvel::codec::SetChromaLevel(quorvel::codec::SupportedChromaLevel());
}

// Keeps every run's real time per frame for the table printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      std::string name = run.run_name.function_name + "/" + run.run_name.args;
      bool perFrame = name.find("Convert") == std::string::npos;
      times[run.benchmark_name()].push_back(perFrame ? seconds / gFramesPerRun : seconds);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Over every run whose name starts with prefix.
  std::vector<double> Times(const std::string& prefix) const {
    std::vector<double> v;
    for (const auto& [name, values] : times) {
      if (name.rfind(prefix, 0) == 0) v.insert(v.end(), values.begin(), values.end());
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  double Median(const std::string& prefix) const {
    std::vector<double> v = Times(prefix);
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double Fastest(const std::string& prefix) const {
    std::vector<double> v = Times(prefix);
    return v.empty() ? 0 : v.front();
  }
  std::map<std::string, std::vector<double>> times;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0) gFramesPerRun = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) gRounds = std::max(1, std::atoi(argv[i] + 9));
  }
  const int best = static_cast<int>(quorvel::codec::SupportedChromaLevel());
  auto* convert = benchmark::RegisterBenchmark("Convert422To420/1920x1080", BM_Convert422To420)
                      ->ArgNames({"crew", "hot", "level"})
                      ->Unit(benchmark::kMillisecond)
                      ->UseRealTime();
  for (int level = best; level >= 0; --level) {
    convert->Args({1, 1, level})->Args({0, 1, level})->Args({1, 0, level})->Args({0, 0, level});
  }
  for (const Level& level : kLevels) {
    const CodecQ q = level.quality;
    for (int round = 0; round < gRounds; ++round) {
      const std::string suffix = std::string(level.name) + "/round:" + std::to_string(round);
      benchmark::RegisterBenchmark(("Session/" + suffix).c_str(), [q](benchmark::State& s) { BM_Session(s, q); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
      benchmark::RegisterBenchmark(("DirectX264/" + suffix).c_str(), [q](benchmark::State& s) { BM_DirectX264(s, q); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string at = "/level:" + std::to_string(best);
  const double hot = reporter.Median("Convert422To420/1920x1080/crew:1/hot:1" + at);
  const double cold = reporter.Median("Convert422To420/1920x1080/crew:1/hot:0" + at);
  std::printf("\n%-9s %13s %12s %16s %16s %16s\n", "quality", "session ms/f", "direct ms/f", "median ratio",
              "fastest ratio", "step / session");
  for (const Level& level : kLevels) {
    const std::string name = std::string(level.name) + "/";
    const double session = reporter.Median("Session/" + name);
    const double direct = reporter.Median("DirectX264/" + name);
    if (session == 0 || direct == 0) continue;
    std::printf("%-9s %13.3f %12.3f %16.3f %16.3f %15.1f%%\n", level.name, session * 1e3, direct * 1e3,
                session / direct, reporter.Fastest("Session/" + name) / reporter.Fastest("DirectX264/" + name),
                100 * cold / session);
  }
  std::printf(
      "4:2:2 -> 4:2:0 step, ms per 1920x1080 frame, as the session runs it / on one thread: "
      "%.3f / %.3f for pictures not in the cache, %.3f / %.3f for a buffer just written\n",
      cold * 1e3, reporter.Median("Convert422To420/1920x1080/crew:0/hot:0" + at) * 1e3, hot * 1e3,
      reporter.Median("Convert422To420/1920x1080/crew:0/hot:1" + at) * 1e3);
  std::printf("one thread, pictures not in the cache, by level:");
  for (int level = 0; level <= best; ++level) {
    const double t = reporter.Median("Convert422To420/1920x1080/crew:0/hot:0/level:" + std::to_string(level));
    std::printf(" %s %.3f ms", quorvel::codec::ChromaLevelName(static_cast<quorvel::codec::ChromaLevel>(level)),
                t * 1e3);
  }
  std::printf("\n");
  benchmark::Shutdown();
  return 0;
}
