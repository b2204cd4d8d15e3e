// x264 encoder runs.
#include "X264Run.h"

#include <cstdint>
#include <string>

#include "Os.h"

namespace quorvel::codec {
namespace {

// A NAL unit of an x264 header without its length prefix.
std::vector<UInt8> NalPayload(const x264_nal_t& nal) {
  const UInt8* p = nal.p_payload;
  int n = nal.i_payload;
  if (n >= 4) {
    p += 4;
    n -= 4;
  }
  return std::vector<UInt8>(p, p + n);
}

}  // namespace

void DescribeUnit(const x264_nal_t* nals, int count, const x264_picture_t& out, bool reordering, AccessUnit* unit) {
  bool reference = false;
  for (int i = 0; i < count; ++i) {
    if ((nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR) &&
        nals[i].i_ref_idc != NAL_PRIORITY_DISPOSABLE) {
      reference = true;
    }
  }
  const bool idr = out.i_type == X264_TYPE_IDR || out.b_keyframe;
  const bool intra = idr || out.i_type == X264_TYPE_I;
  MediaSampleFlags flags = 0;
  if (idr) {
    flags |= mediaSampleDoesNotDependOnOthers;
  } else {
    flags |= mediaSampleNotSync;
    if (intra) flags |= mediaSamplePartialSync | mediaSampleDoesNotDependOnOthers;
  }
  if (!reference) flags |= mediaSampleDroppable;
  if (reordering) flags |= mediaSampleEarlierDisplayTimesAllowed;
  unit->flags = flags;
  if (intra) {
    unit->type = kICMFrameType_I;
  } else if (out.i_type == X264_TYPE_P) {
    unit->type = kICMFrameType_P;
  } else {
    unit->type = IS_X264_TYPE_B(out.i_type) ? ICMFrameType{kICMFrameType_B} : ICMFrameType{kICMFrameType_Unknown};
  }
}

OSStatus X264Run::Open(const EncoderPlan& plan, const RunSettings& settings, bool restart) {
  Close();
  x264_param_t param;
  if (!ConfigureEncoder(plan, settings, &param)) return codecErr;
  encoder_ = x264_encoder_open(&param);
  if (encoder_ == nullptr) {
    // x264 opens the first pass's macroblock-tree file before it checks what it read (a data
    // rate below what the first pass needs is refused then) and returns without closing it:
    // on Windows the open file would stay in the pass folder until the process ends.
    if (param.rc.b_stat_read && param.rc.b_mb_tree && settings.statsIn != nullptr) {
      quorvel::os::CloseLostDescriptorsOn(std::string(settings.statsIn) + ".mbtree");
    }
    return codecErr;
  }
  x264_param_t actual;
  x264_encoder_parameters(encoder_, &actual);
  reordering_ = actual.i_bframe > 0;
  // After a restart the decode times climb from the previous run's end by at least one unit
  // per frame; P frames in display order cannot fall behind their display times, and four of
  // them (twice the B pyramid's reorder depth) leave the slack the first B frames need.
  forcedP_ = restart && reordering_ ? 4 : 0;
  submitted_ = 0;
  return noErr;
}

void X264Run::Close() {
  if (encoder_ != nullptr) x264_encoder_close(encoder_);
  encoder_ = nullptr;
}

OSStatus X264Run::ParameterSets(std::vector<UInt8>* sps, std::vector<UInt8>* pps) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (encoder_ == nullptr || x264_encoder_headers(encoder_, &nals, &count) < 0) return codecErr;
  sps->clear();
  pps->clear();
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type == NAL_SPS) *sps = NalPayload(nals[i]);
    if (nals[i].i_type == NAL_PPS) *pps = NalPayload(nals[i]);
  }
  return noErr;
}

OSStatus X264Run::Collect(int size, const x264_nal_t* nals, int count, const x264_picture_t& out, AccessUnit* unit,
                          bool* produced) {
  *produced = false;
  if (size < 0) return codecErr;
  if (size == 0) return noErr;
  unit->data.assign(nals[0].p_payload, nals[0].p_payload + size);
  unit->pts = out.i_pts;
  unit->dts = out.i_dts;
  unit->displayDuration = static_cast<TimeValue64>(reinterpret_cast<intptr_t>(out.opaque));
  DescribeUnit(nals, count, out, reordering_, unit);
  *produced = true;
  return noErr;
}

OSStatus X264Run::Encode(x264_picture_t* picture, AccessUnit* unit, bool* produced) {
  *produced = false;
  if (encoder_ == nullptr) return codecErr;
  picture->i_type = forcedP_ > 0 && submitted_ > 0 ? X264_TYPE_P : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(encoder_, &nals, &count, picture, &out);
  if (size < 0) return codecErr;
  if (picture->i_type == X264_TYPE_P) --forcedP_;
  ++submitted_;
  return Collect(size, nals, count, out, unit, produced);
}

OSStatus X264Run::Drain(AccessUnit* unit, bool* produced) {
  *produced = false;
  if (encoder_ == nullptr) return noErr;
  while (x264_encoder_delayed_frames(encoder_) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &out);
    OSStatus err = Collect(size, nals, count, out, unit, produced);
    if (err != noErr || *produced) return err;
  }
  return noErr;
}

}  // namespace quorvel::codec
