// How the session options become the parameters of an x264 encoder.
#pragma once

#include <stdint.h>  // x264.h needs it first
#include <x264.h>

#include <cstdint>
#include <string>

#include "SessionOptions.h"

namespace quorvel::codec {

// The encoder preset of every session: fast enough to record 1920 x 1080 at 60 frames per
// second live on a desktop machine, with CPU left for the host.
constexpr const char* kDefaultPreset = "veryfast";

// The largest frames a session codes. H.264's highest levels (6 to 6.2) allow at most
// 139264 macroblocks of 16 x 16 pixels in a frame, and at most sqrt(8 * 139264) = 1055
// macroblocks across either side; x264 takes at most 16384 pixels a side. Decoders size
// their buffers by these limits: a larger stream is refused or not played.
constexpr int kMaxFrameMacroblocks = 139264;
constexpr int kMaxSideMacroblocks = 1055;
constexpr int kMaxSidePixels = 16384;

// Whether a width x height frame (before the padding to even) is within those limits.
// Compares before it computes, so that no size, however large, can overflow.
bool FrameSizeFits(int width, int height);

// Processors this process may run on (its affinity mask, as a container or taskset sets
// it), at least 1.
int UsableCores();

// x264 frame threads for a coded width x height picture on `cores` processors: x264's own
// rule (one and a half per processor), at most 12. Measured on a 15-processor machine,
// frame threads beyond 12 add about 20 MB each at 1920 x 1080 (70 MB at 3840 x 2160) for
// no throughput; on 2 processors (taskset) a fourth thread no longer helps.
int FrameThreadsFor(int width, int height, int cores);

// Whether x264's AVX-512 kernels give a stream that depends on the picture alone for a
// coded width: true for widths that are a whole number of 128-pixel columns (1280, 1920,
// 2560, 3840); other widths are encoded without them.
bool HeapIndependentAvx512(int codedWidth);

// Constant-rate factor for a CodecQ below codecLosslessQuality: piecewise linear through
// Min 40, Low 29, Normal 23 (x264's own default), High 18, Max 12; strictly decreasing.
float RateFactorForQuality(CodecQ quality);

// Encoder buffer (VBV) that keeps every window of each limit's duration within its byte
// count. The buffer bounds the bytes of any window of length T by B + R*T, so with
// B = S_min / 10 and R = min over the limits of (0.95 S - B) / T each limit keeps a
// twentieth in reserve for the encoder's own overshoot, and a one-second limit leaves 0.85
// of itself to the rate. Both in x264's units (kbit, kbit/s; 1 kbit = 1000 bits), rounded
// down; zeros when no limit is usable.
struct BufferSettings {
  int maxRateKbit = 0;
  int bufferKbit = 0;
};
BufferSettings BufferForLimits(const ICMDataRateLimit* limits, int count);

// Average rate in bytes per second to kbit/s, rounded, at least 1.
int KbitFromBytesPerSecond(SInt64 bytesPerSecond);

// Everything a session's encoders share, derived once from the options and the frame size.
struct EncoderPlan {
  int width = 0;  // coded size: the host's, rounded up to even
  int height = 0;
  int timeScale = 1000;
  uint32_t fpsNum = 30;
  uint32_t fpsDen = 1;
  int keyIntervalMax = 0;  // 0: x264's default
  bool allowBFrames = false;
  bool lossless = false;  // QP 0, High 4:4:4 Predictive
  float rateFactor = 23;  // when neither averageKbit nor lossless
  int averageKbit = 0;    // ABR target, 0: quality decides
  BufferSettings buffer;
  // Under a buffer the threads share each frame (slices) instead of coding several frames
  // at once: the rate control then knows every earlier frame's real size and uses the
  // rate it is given, where frame threads leave a quarter of it unused (bench/limit).
  bool slicedThreads = false;
  int threads = X264_THREADS_AUTO;           // frame threads, or slice threads
  int lookaheadThreads = X264_THREADS_AUTO;  // x264's own choice unless set
  std::string preset = kDefaultPreset;
};

EncoderPlan PlanFor(const OptionValues& options, int width, int height, int timeScale);

// One encoder run.
struct RunSettings {
  bool writeStats = false;
  bool readStats = false;
  bool fastFirstPass = false;  // an analysis pass that outputs nothing
  const char* statsOut = nullptr;
  const char* statsIn = nullptr;
  int targetKbit = 0;  // > 0: average bit rate for this run (the reading passes)
  int frameTotal = 0;
};

// Fills param for one run; false when x264 refuses the combination (preset or profile).
bool ConfigureEncoder(const EncoderPlan& plan, const RunSettings& run, x264_param_t* param);

}  // namespace quorvel::codec
