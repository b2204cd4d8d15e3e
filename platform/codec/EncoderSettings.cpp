// Options to x264 parameters.
#include "EncoderSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <numeric>

#include "Os.h"

namespace quorvel::codec {
namespace {

// x264's lines never reach the host's log nor standard error.
void DiscardLog(void*, int, const char*, va_list) {}

struct Anchor {
  double quality;
  double rateFactor;
};
constexpr Anchor kRateFactorAnchors[] = {
    {codecMinQuality, 40},  {codecLowQuality, 29}, {codecNormalQuality, 23},
    {codecHighQuality, 18}, {codecMaxQuality, 12},
};

// Frame rate hint from 16.16 fixed point, reduced, with the NTSC rates recognised.
void FrameRateFor(Fixed rate, uint32_t* num, uint32_t* den) {
  if (rate <= 0) {
    *num = 30;
    *den = 1;
    return;
  }
  const double fps = rate / 65536.0;
  for (uint32_t ntsc : {24000u, 30000u, 60000u, 120000u}) {
    if (std::fabs(fps - ntsc / 1001.0) < 0.001) {
      *num = ntsc;
      *den = 1001;
      return;
    }
  }
  uint32_t n = static_cast<uint32_t>(rate);
  uint32_t d = 65536;
  uint32_t g = std::gcd(n, d);
  *num = n / g;
  *den = d / g;
}

bool UsableLimit(const ICMDataRateLimit& limit) {
  return limit.dataSize > 0 && std::isfinite(limit.dataDuration) && limit.dataDuration > 0;
}

}  // namespace

bool FrameSizeFits(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSidePixels || height > kMaxSidePixels) return false;
  const long across = (width + 15) / 16;  // padding to even never reaches another macroblock
  const long down = (height + 15) / 16;
  return across <= kMaxSideMacroblocks && down <= kMaxSideMacroblocks && across * down <= kMaxFrameMacroblocks;
}

float RateFactorForQuality(CodecQ quality) {
  const double q = std::min<double>(quality, codecMaxQuality);
  for (std::size_t i = 1; i < std::size(kRateFactorAnchors); ++i) {
    const Anchor& lo = kRateFactorAnchors[i - 1];
    const Anchor& hi = kRateFactorAnchors[i];
    if (q <= hi.quality) {
      double t = (q - lo.quality) / (hi.quality - lo.quality);
      return static_cast<float>(lo.rateFactor + t * (hi.rateFactor - lo.rateFactor));
    }
  }
  return static_cast<float>(kRateFactorAnchors[std::size(kRateFactorAnchors) - 1].rateFactor);
}

BufferSettings BufferForLimits(const ICMDataRateLimit* limits, int count) {
  BufferSettings result;
  double smallest = 0;
  for (int i = 0; i < count; ++i) {
    if (UsableLimit(limits[i]) && (smallest == 0 || limits[i].dataSize < smallest)) smallest = limits[i].dataSize;
  }
  if (smallest == 0) return result;
  const double buffer = smallest / 10;  // bytes
  double rate = 0;                      // bytes per second
  for (int i = 0; i < count; ++i) {
    if (!UsableLimit(limits[i])) continue;
    double r = (0.95 * limits[i].dataSize - buffer) / limits[i].dataDuration;
    rate = rate == 0 ? r : std::min(rate, r);
  }
  result.bufferKbit = std::max(1, static_cast<int>(std::min(buffer * 8 / 1000, 2e9)));
  result.maxRateKbit = std::max(1, static_cast<int>(std::min(rate * 8 / 1000, 2e9)));
  return result;
}

int KbitFromBytesPerSecond(SInt64 bytesPerSecond) {
  double kbit = std::round(static_cast<double>(bytesPerSecond) * 8 / 1000);
  return static_cast<int>(std::clamp(kbit, 1.0, 2e9));
}

int UsableCores() { return os::UsableCores(); }

int FrameThreadsFor(int width, int height, int cores) {
  // At every size 12 threads encode as fast as x264's automatic choice (22 on 15 processors)
  // with a quarter to a third less memory; below 8 processors x264's own rule stands. Fewer
  // than 12 at 1920 x 1080 cost 1.1 of the time on 8 processors.
  static_cast<void>(width);
  static_cast<void>(height);
  return std::clamp(cores + cores / 2, 1, 12);
}

bool HeapIndependentAvx512(int codedWidth) {
  // x264 164's AVX-512 kernels read memory it never wrote unless the picture is a whole
  // number of 128-pixel columns wide (8 macroblocks): then the stream depends on what the
  // heap held before (bench/session/x264_heap_probe.c shows it with x264 alone).
  return (codedWidth + 15) / 16 % 8 == 0;
}

EncoderPlan PlanFor(const OptionValues& options, int width, int height, int timeScale) {
  EncoderPlan plan;
  plan.width = width + (width & 1);
  plan.height = height + (height & 1);
  plan.timeScale = timeScale;
  plan.threads = FrameThreadsFor(plan.width, plan.height, UsableCores());
  FrameRateFor(options.expectedFrameRate, &plan.fpsNum, &plan.fpsDen);
  if (!options.allowTemporalCompression) {
    plan.keyIntervalMax = 1;
  } else if (options.maxKeyFrameInterval > 0) {
    plan.keyIntervalMax = options.maxKeyFrameInterval;
  }
  plan.allowBFrames = options.allowTemporalCompression && options.allowFrameReordering && plan.keyIntervalMax != 1;
  plan.buffer = BufferForLimits(options.limits.data(), options.limitCount);
  plan.slicedThreads = plan.buffer.maxRateKbit > 0;
  if (options.averageDataRate > 0) {
    plan.averageKbit = KbitFromBytesPerSecond(options.averageDataRate);
    if (plan.buffer.maxRateKbit > 0) plan.averageKbit = std::min(plan.averageKbit, plan.buffer.maxRateKbit);
  }
  // Lossless coding has no rate control: with a hard limit the best lossy quality is used.
  plan.lossless = options.quality >= codecLosslessQuality && plan.averageKbit == 0 && plan.buffer.maxRateKbit == 0;
  plan.rateFactor = RateFactorForQuality(options.quality);
  return plan;
}

bool ConfigureEncoder(const EncoderPlan& plan, const RunSettings& run, x264_param_t* p) {
  if (x264_param_default_preset(p, plan.preset.c_str(), nullptr) < 0) return false;
  p->pf_log = DiscardLog;
  p->p_log_private = nullptr;
  p->i_log_level = X264_LOG_NONE;

  p->i_csp = X264_CSP_I420;
  p->i_width = plan.width;
  p->i_height = plan.height;
  // The same input and options always give the same stream: AVX-512 only where x264's
  // kernels depend on nothing but the picture.
  if (!HeapIndependentAvx512(plan.width)) p->cpu &= ~static_cast<uint32_t>(X264_CPU_AVX512);
  p->i_threads = plan.threads;
  p->i_lookahead_threads = plan.lookaheadThreads;
  p->b_sliced_threads = plan.slicedThreads ? 1 : 0;

  // Variable frame rate: the display times (in the session's time scale) drive rate control.
  p->b_vfr_input = 1;
  p->i_timebase_num = 1;
  p->i_timebase_den = static_cast<uint32_t>(plan.timeScale);
  p->i_fps_num = plan.fpsNum;
  p->i_fps_den = plan.fpsDen;

  // Samples for a movie file: length-prefixed NAL units, parameter sets only in the sample
  // description, and the same parameter sets for every encoder run of the session.
  p->b_annexb = 0;
  p->b_repeat_headers = 0;
  p->b_stitchable = 1;
  p->b_aud = 0;

  // What the planes hold: BT.601 matrix, video range, sRGB (BT.709) primaries and transfer.
  p->vui.b_fullrange = 0;
  p->vui.i_colorprim = 1;
  p->vui.i_transfer = 1;
  p->vui.i_colmatrix = 6;
  p->vui.i_chroma_loc = 0;

  if (plan.keyIntervalMax > 0) p->i_keyint_max = plan.keyIntervalMax;
  if (!plan.allowBFrames) p->i_bframe = 0;
  p->b_open_gop = 0;

  const bool lossless = plan.lossless && run.targetKbit == 0;
  if (run.targetKbit > 0) {
    p->rc.i_rc_method = X264_RC_ABR;
    p->rc.i_bitrate = run.targetKbit;
  } else if (plan.averageKbit > 0) {
    p->rc.i_rc_method = X264_RC_ABR;
    p->rc.i_bitrate = plan.averageKbit;
  } else if (lossless) {
    p->rc.i_rc_method = X264_RC_CQP;
    p->rc.i_qp_constant = 0;
  } else {
    p->rc.i_rc_method = X264_RC_CRF;
    p->rc.f_rf_constant = plan.rateFactor;
  }
  if (plan.buffer.maxRateKbit > 0) {
    p->rc.i_vbv_max_bitrate = plan.buffer.maxRateKbit;
    p->rc.i_vbv_buffer_size = plan.buffer.bufferKbit;
    if (p->rc.i_rc_method == X264_RC_ABR) p->rc.i_bitrate = std::min(p->rc.i_bitrate, plan.buffer.maxRateKbit);
  }

  p->rc.b_stat_write = run.writeStats && run.statsOut != nullptr ? 1 : 0;
  if (p->rc.b_stat_write) p->rc.psz_stat_out = const_cast<char*>(run.statsOut);
  p->rc.b_stat_read = run.readStats && run.statsIn != nullptr ? 1 : 0;
  if (p->rc.b_stat_read) p->rc.psz_stat_in = const_cast<char*>(run.statsIn);
  if (run.readStats && run.frameTotal > 0) p->i_frame_total = run.frameTotal;
  if (run.fastFirstPass) x264_param_apply_fastfirstpass(p);

  return x264_param_apply_profile(p, lossless ? "high444" : "high") == 0;
}

}  // namespace quorvel::codec
