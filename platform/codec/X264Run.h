// One x264 encoder run: opened with the session's plan, fed pictures, drained when the
// session completes its frames, closed. Completing the frames ends an x264 encoder for good,
// so a frame submitted after CompleteFrames starts a new run: a new encoder with the same
// parameter sets (b_stitchable) starting at an IDR frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "EncoderSettings.h"  // and <x264.h>, after <cstdint> as it needs
#include "platform/ImageCompression.h"

namespace quorvel::codec {

// One encoded frame as the encoder gives it, in the session's terms.
struct AccessUnit {
  std::vector<UInt8> data;  // length-prefixed NAL units
  SInt64 pts = 0;           // display time relative to the pass's first frame
  SInt64 dts = 0;           // x264's decode time stamp, on the same scale
  TimeValue64 displayDuration = 0;
  MediaSampleFlags flags = 0;
  ICMFrameType type = kICMFrameType_Unknown;
};

// Sample flags and frame type of an access unit, from x264's output picture and its NAL
// units; `reordering` tells whether the stream uses B frames.
void DescribeUnit(const x264_nal_t* nals, int count, const x264_picture_t& out, bool reordering, AccessUnit* unit);

class X264Run {
 public:
  X264Run() = default;
  ~X264Run() { Close(); }
  X264Run(const X264Run&) = delete;
  X264Run& operator=(const X264Run&) = delete;

  // Opens an encoder; `restart` when an earlier run of the same pass came before it.
  OSStatus Open(const EncoderPlan& plan, const RunSettings& settings, bool restart);
  void Close();
  bool open() const { return encoder_ != nullptr; }
  bool reordering() const { return reordering_; }
  // Units accepted since the run opened.
  std::size_t submitted() const { return submitted_; }

  // The run's SPS and PPS, each a NAL unit without its length prefix.
  OSStatus ParameterSets(std::vector<UInt8>* sps, std::vector<UInt8>* pps);

  // Encodes `picture` (its planes, pts and opaque display duration set by the caller; its
  // frame type is set here). *produced tells whether a unit came out into *unit.
  OSStatus Encode(x264_picture_t* picture, AccessUnit* unit, bool* produced);
  // The next delayed unit, if any (*produced false once none is left).
  OSStatus Drain(AccessUnit* unit, bool* produced);

 private:
  OSStatus Collect(int size, const x264_nal_t* nals, int count, const x264_picture_t& out, AccessUnit* unit,
                   bool* produced);

  x264_t* encoder_ = nullptr;
  bool reordering_ = false;  // the encoder uses B frames
  int forcedP_ = 0;          // frames still to be coded as P
  std::size_t submitted_ = 0;
};

}  // namespace quorvel::codec
