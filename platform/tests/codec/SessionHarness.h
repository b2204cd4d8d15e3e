// Test harness: records frames through a compression session and decodes what it emits.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/CoreFoundation.h"
#include "platform/ImageCompression.h"

namespace quorvel::test {

struct Rgb {
  int r, g, b;
};

// The full-range '2vuy' samples the frame conversion writes for a colour.
struct Ycc {
  UInt8 y, cb, cr;
};
Ycc FullRangeYcc(Rgb c);

// One frame as the sink receives it.
struct Sample {
  std::vector<UInt8> data;
  TimeValue64 decodeDuration = 0;
  TimeValue64 displayOffset = 0;
  TimeValue64 displayTime = 0;
  TimeValue64 decodeTime = 0;
  TimeValue64 displayDuration = 0;
  MediaSampleFlags flags = 0;
  ICMFrameType type = kICMFrameType_Unknown;
  std::vector<UInt8> description;  // the whole image description
};

struct SessionSetup {
  int width = 96;
  int height = 64;
  bool temporal = true;
  bool reordering = true;
  SInt32 keyFrameInterval = 0;
  CodecQ quality = codecNormalQuality;
  SInt32 averageDataRate = 0;
  std::vector<ICMDataRateLimit> limits;
  Fixed frameRate = 30 << 16;
  bool multiPass = false;
};

// Pixel colour of picture `frame` at (x, y).
using Picture = std::function<Rgb(int frame, int x, int y)>;

class Recording {
 public:
  explicit Recording(const SessionSetup& setup);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  OSStatus status() const { return createStatus_; }
  // Frames that reached the sink outside the session calls, or on another thread than the
  // one that made the recording (the host's).
  int stray() const { return stray_; }
  ICMCompressionSessionRef session() const { return session_; }
  const SessionSetup& setup() const { return setup_; }

  // Draws picture `frame` into the session's pixel buffer and submits it.
  OSStatus Encode(const Picture& picture, int frame, TimeValue64 time, TimeValue64 duration);
  OSStatus Complete();
  OSStatus BeginPass(ICMCompressionPassModeFlags flags);
  OSStatus EndPass();  // may hand out frames too, when they were not completed

  std::vector<Sample> samples;
  OSStatus sinkResult = noErr;  // what the sink answers for every frame

 private:
  static OSStatus Sink(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*);

  SessionSetup setup_;
  OSStatus createStatus_ = noErr;
  ICMCompressionSessionRef session_ = nullptr;
  CVPixelBufferRef buffer_ = nullptr;
  bool inCall_ = false;
  std::thread::id host_;
  std::atomic<int> stray_{0};
};

// Writes the full-range '2vuy' picture of `frame` into a buffer (an odd width ends in a
// whole pair whose second luma sample is junk, as the frame conversion leaves it).
void Draw(const Picture& picture, int frame, int width, int height, UInt8* base, std::size_t rowBytes);

// Media timeline the movie layer builds from the samples: decode time = sum of the earlier
// decode durations, display time = decode time + offset.
std::vector<TimeValue64> MediaDisplayTimes(const std::vector<Sample>& samples);
// The same, relative to the earliest display time (the movie layer shows that one first).
std::vector<TimeValue64> ShownTimes(const std::vector<Sample>& samples);

// An extension atom's payload in an image description, or empty.
std::vector<UInt8> Extension(const std::vector<UInt8>& description, const char (&type)[5]);

struct DecodedFrame {
  TimeValue64 displayTime = 0;  // media display time
  int width = 0;
  int height = 0;
  std::vector<UInt8> rgb;        // width * height * 3
  std::vector<UInt8> lumaPlane;  // the decoded planes as they are: width * height
  std::vector<UInt8> cbPlane;    // (width / 2) * (height / 2) each
  std::vector<UInt8> crPlane;
  int matrix = 0;  // what the stream says (AVColorSpace, AVColorRange, ...)
  int range = 0;
  int primaries = 0;
  int transfer = 0;
  int rateNum = 0;  // the frame rate the stream's timing says, 0/1 without one
  int rateDen = 0;
  Rgb At(int x, int y) const {
    const UInt8* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Decodes the samples in order with libavcodec (configured from the avcC), returning the
// pictures in the order the decoder outputs them, converted to RGB as the stream's VUI
// describes them. Empty with a failure message in *error when decoding fails.
std::vector<DecodedFrame> Decode(const std::vector<Sample>& samples, std::string* error);

// Flat kCell x kCell patches along the top whose colours rotate every 4 frames, over moving
// content below them; ExpectedPatch is the colour of patch `cell` in picture `frame`.
inline constexpr int kCell = 32;
Rgb PatchPicture(int frame, int x, int y);
Rgb ExpectedPatch(int frame, int cell);

// Display times from `start`: regular 30 fps, or irregular gaps as a capture loop produces
// them; DurationAt gives each frame the gap to the next (33 for the last).
std::vector<TimeValue64> Times(int count, bool variable, TimeValue64 start = 1000);
TimeValue64 DurationAt(const std::vector<TimeValue64>& t, std::size_t i);

// Submits PatchPicture frames at `times`; the first error, or noErr.
OSStatus EncodeAll(Recording& rec, const std::vector<TimeValue64>& times, int firstFrame = 0);

int MaxChannelError(Rgb a, Rgb b);

// Checks the decoded frames against the source: display times relative to the first
// frame, and the colour of every patch within 4 per channel (a test assertion).
void ExpectFramesMatch(const std::vector<DecodedFrame>& decoded, const std::vector<TimeValue64>& times, int width);

}  // namespace quorvel::test
