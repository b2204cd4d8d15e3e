// H.264 compression sessions on libx264.
//
// Frames come in through EncodeFrame as '2vuy' pixel buffers, are converted to I420 (video
// range) in a buffer the session owns, and go to x264 with their display time as the pts
// (time base 1/timeScale, variable frame rate). Encoded frames leave through the output
// callback, on the caller's thread, during EncodeFrame and CompleteFrames only.
//
// Timing. Every emitted frame i gets a decode time D(i) on a timeline whose origin is the
// first frame's decode time, and a display offset O(i) = (pts(i) - base) - D(i) >= 0, so
// that D + O reproduces the display times exactly, all shifted by the same amount (the
// reorder delay before the first displayed frame, which the movie layer takes as display
// time 0). D comes from
// x264's dts (the display times delayed by the reorder depth), made strictly increasing and
// continued across encoder runs. A frame's decode duration is D(i+1) - D(i), so each frame
// is held back until the next one is out; the last frame of a run lasts until the latest
// display end seen (display time + display duration).
//
// Runs. Completing the frames ends an x264 encoder for good, so a frame submitted after
// CompleteFrames starts a new run: a new encoder with the same parameter sets (b_stitchable)
// starting at an IDR frame, decode times continuing after the previous run's end. The first
// frames after that IDR are coded as P frames, so that the new run's decode times can start
// after the previous run's without pushing any display time late.
//
// Passes. Without multi-pass storage the session encodes in one implicit pass. With it, an
// analysis pass (WriteToMultiPassStorage) writes x264's statistics, one file per run, and
// records each frame's display time; a reading pass must carry the same frames with the
// same display times (others are refused with paramErr, never handed to x264) and reads the
// statistics of the run each frame belongs to. x264 reads statistics only with a target bit
// rate: the average data rate when one was set, else the rate the analysis pass measured
// for that run at the requested quality.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ChromaConversion.h"
#include "ConversionCrew.h"
#include "EncoderSettings.h"
#include "MultiPassStorage.h"
#include "PixelBuffer.h"
#include "SampleDescription.h"
#include "SessionOptions.h"
#include "platform/ImageCompression.h"
#include "platform/MacMemory.h"

using quorvel::codec::EncoderPlan;
using quorvel::codec::RunSettings;

struct OpaqueICMEncodedFrame {
  const UInt8* data = nullptr;
  ByteCount size = 0;
  TimeValue64 decodeTime = 0;
  TimeValue64 decodeDuration = 0;
  TimeValue64 displayTime = 0;
  TimeValue64 displayOffset = 0;
  TimeValue64 displayDuration = 0;
  MediaSampleFlags flags = 0;
  ICMFrameType type = kICMFrameType_Unknown;
  ImageDescriptionHandle description = nullptr;
};

namespace {

constexpr int kMaxDimension = 16384;  // x264's limit for either side
// Display times and durations beyond this are refused or ignored, so that no sum or
// difference of them can overflow.
constexpr TimeValue64 kMaxTime = TimeValue64{1} << 60;

// An encoded frame waiting for the next one (its decode duration needs the next decode time).
struct HeldFrame {
  std::vector<UInt8> data;
  bool valid = false;
  SInt64 decode = 0;  // D, on the pass's decode timeline
  SInt64 offset = 0;
  TimeValue64 displayTime = 0;
  TimeValue64 displayDuration = 0;
  MediaSampleFlags flags = 0;
  ICMFrameType type = kICMFrameType_Unknown;
  ImageDescriptionHandle description = nullptr;
};

// One encoder run of an analysis pass, as the reading passes need it.
struct RecordedRun {
  std::size_t first = 0;  // index of its first frame in the pass
  std::size_t count = 0;
  UInt64 bytes = 0;
  TimeValue64 start = 0;  // display time of its first frame
  TimeValue64 end = 0;    // latest display end
};

struct AnalysisRecord {
  bool complete = false;
  std::vector<TimeValue64> times;  // display time of every frame, in order
  std::vector<RecordedRun> runs;
};

}  // namespace

struct OpaqueICMCompressionSession : quorvel::cf::Object {
  static constexpr quorvel::cf::TypeID kType = quorvel::cf::TypeID::CompressionSession;
  OpaqueICMCompressionSession() : Object(kType, quorvel::cf::DeleteAs<OpaqueICMCompressionSession>) {}
  ~OpaqueICMCompressionSession();

  // Fixed at creation.
  int width = 0;
  int height = 0;
  TimeScale timeScale = 0;
  quorvel::codec::OptionValues options;
  EncoderPlan plan;
  ICMMultiPassStorageRef storage = nullptr;  // retained
  ICMEncodedFrameOutputRecord record{};
  __CVPixelBufferPool* pool = nullptr;
  TimeValue64 defaultDuration = 1;  // for frames without a valid display duration

  // The I420 picture handed to x264, allocated once, and the threads that help make it.
  std::unique_ptr<quorvel::codec::ConversionCrew> crew;
  UInt8* planes = nullptr;
  quorvel::codec::PlanarImage image{};
  x264_picture_t picture{};

  // Passes.
  bool passesBegun = false;  // BeginPass was called at least once
  bool passActive = false;
  ICMCompressionPassModeFlags passFlags = kICMCompressionPassMode_OutputEncodedFrames;
  ICMCompressionPassModeFlags lastPassFlags = 0;
  AnalysisRecord analysis;

  // The current pass.
  std::size_t frames = 0;  // frames accepted
  TimeValue64 firstTime = 0;
  TimeValue64 lastTime = 0;
  SInt64 maxEnd = 0;  // latest display end, relative to firstTime
  bool hasBase = false;
  SInt64 base = 0;    // x264 dts of the pass's first decoded frame
  SInt64 lastDecode = 0;
  SInt64 runsEnd = 0;  // decode end of the completed runs
  std::size_t runIndex = 0;
  HeldFrame held;
  HeldFrame incoming;

  // The current run.
  x264_t* encoder = nullptr;
  bool runFirstOutput = false;  // the next output is the run's first
  int forcedP = 0;              // frames still to be coded as P
  bool reordering = false;      // the encoder uses B frames
  std::size_t runFirst = 0;
  std::size_t runLimit = 0;     // reading passes: index where the next recorded run starts
  UInt64 runBytes = 0;
  TimeValue64 runStart = 0;
  TimeValue64 runEnd = 0;
  std::string statsOut;
  std::string statsIn;

  // Image descriptions handed out (kept until the session goes).
  std::vector<UInt8> sps;
  std::vector<UInt8> pps;
  std::vector<ImageDescriptionHandle> descriptions;

  bool inCallback = false;
  bool probeEncoder = false;  // the encoder opened at creation, not used yet

  bool Output() const { return (passFlags & kICMCompressionPassMode_OutputEncodedFrames) != 0; }
  bool Writes() const { return (passFlags & kICMCompressionPassMode_WriteToMultiPassStorage) != 0; }
  bool Reads() const { return (passFlags & kICMCompressionPassMode_ReadFromMultiPassStorage) != 0; }

  void ResetPass();
  OSStatus OpenRun(std::size_t firstFrame);
  OSStatus FinishRun();
  void CloseEncoder();
  OSStatus UpdateDescription();
  void Take(const x264_nal_t* nals, int count, int size, const x264_picture_t& out);
  void Emit(HeldFrame& frame, SInt64 decodeDuration);
  // The first error the output callback returned during the current call.
  OSStatus outputError = noErr;
  OSStatus TakeOutputError() {
    OSStatus err = outputError;
    outputError = noErr;
    return err;
  }
};

namespace {

OpaqueICMCompressionSession* SessionOf(ICMCompressionSessionRef ref) {
  return quorvel::cf::As<OpaqueICMCompressionSession>(ref);
}

// Keeps a session alive while frames are handed to a callback that might release it.
struct SessionHold {
  explicit SessionHold(OpaqueICMCompressionSession* s) : session(s) { quorvel::cf::Retain(s); }
  ~SessionHold() { quorvel::cf::Release(session); }
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  OpaqueICMCompressionSession* session;
};

std::size_t AlignUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// The NAL units of an x264 header or frame, without their length prefixes.
std::vector<UInt8> NalPayload(const x264_nal_t& nal) {
  const UInt8* p = nal.p_payload;
  int n = nal.i_payload;
  if (n >= 4) {
    p += 4;
    n -= 4;
  }
  return std::vector<UInt8>(p, p + n);
}

bool ReadAttribute(CFDictionaryRef attributes, const char* name, SInt64* out) {
  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingASCII);
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(attributes, key));
  CFRelease(key);
  return number != nullptr && CFNumberGetValue(number, kCFNumberSInt64Type, out);
}

// Pixel buffer attributes: the size, when given, must be the session's; the format '2vuy'.
OSStatus CheckAttributes(CFDictionaryRef attributes, int width, int height) {
  if (attributes == nullptr) return noErr;
  SInt64 value = 0;
  if (ReadAttribute(attributes, "Width", &value) && value != width) return paramErr;
  if (ReadAttribute(attributes, "Height", &value) && value != height) return paramErr;
  if (ReadAttribute(attributes, "PixelFormatType", &value) && value != static_cast<SInt64>(k2vuyPixelFormat)) {
    return kCVReturnInvalidPixelFormat;
  }
  return noErr;
}

}  // namespace

OpaqueICMCompressionSession::~OpaqueICMCompressionSession() {
  // Frames still inside the encoder are dropped: frames leave only through EncodeFrame and
  // CompleteFrames.
  CloseEncoder();
  std::free(planes);
  quorvel::cf::Release(pool);
  ICMMultiPassStorageRelease(storage);
  for (ImageDescriptionHandle h : descriptions) DisposeHandle(reinterpret_cast<Handle>(h));
}

void OpaqueICMCompressionSession::ResetPass() {
  frames = 0;
  firstTime = lastTime = 0;
  maxEnd = 0;
  hasBase = false;
  base = lastDecode = runsEnd = 0;
  runIndex = 0;
  held.valid = false;
}

void OpaqueICMCompressionSession::CloseEncoder() {
  if (encoder != nullptr) x264_encoder_close(encoder);
  encoder = nullptr;
  probeEncoder = false;
}

// The description of the current run's parameter sets; a new handle only when they change.
OSStatus OpaqueICMCompressionSession::UpdateDescription() {
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder, &nals, &count) < 0) return codecErr;
  std::vector<UInt8> newSps;
  std::vector<UInt8> newPps;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type == NAL_SPS) newSps = NalPayload(nals[i]);
    if (nals[i].i_type == NAL_PPS) newPps = NalPayload(nals[i]);
  }
  if (!descriptions.empty() && newSps == sps && newPps == pps) return noErr;
  std::vector<UInt8> avcC = quorvel::codec::MakeAvcConfiguration(newSps, newPps);
  if (avcC.empty()) return codecErr;
  quorvel::codec::DescriptionFields fields;
  fields.codedWidth = plan.width;
  fields.codedHeight = plan.height;
  fields.width = width;
  fields.height = height;
  fields.spatialQuality = std::min<CodecQ>(options.quality, codecLosslessQuality);
  fields.temporalQuality = options.allowTemporalCompression ? fields.spatialQuality : 0;
  std::vector<UInt8> bytes = quorvel::codec::MakeImageDescription(fields, avcC);
  Handle h = NewHandle(static_cast<Size>(bytes.size()));
  if (h == nullptr) return memFullErr;
  std::memcpy(*h, bytes.data(), bytes.size());
  descriptions.push_back(reinterpret_cast<ImageDescriptionHandle>(h));
  sps = std::move(newSps);
  pps = std::move(newPps);
  return noErr;
}

OSStatus OpaqueICMCompressionSession::OpenRun(std::size_t firstFrame) {
  RunSettings run;
  runLimit = SIZE_MAX;
  const bool reads = Reads();
  if (reads) {
    // The analysis run this frame belongs to; its statistics are read only from its start.
    std::size_t k = 0;
    while (k + 1 < analysis.runs.size() && analysis.runs[k + 1].first <= firstFrame) ++k;
    const RecordedRun& r = analysis.runs[k];
    runLimit = r.first + r.count;
    if (plan.averageKbit > 0) {
      run.targetKbit = plan.averageKbit;
    } else {
      double seconds = static_cast<double>(std::max<TimeValue64>(r.end - r.start, 1)) / timeScale;
      run.targetKbit = quorvel::codec::KbitFromBytesPerSecond(static_cast<SInt64>(r.bytes / seconds));
    }
    if (r.first == firstFrame) {
      statsIn = storage->StatsPath(k);
      run.readStats = true;
      run.statsIn = statsIn.c_str();
      run.frameTotal = static_cast<int>(std::min<std::size_t>(r.count, 1 << 30));
      if (Writes()) {
        statsOut = statsIn;
        run.writeStats = true;
        run.statsOut = statsOut.c_str();
      }
    }
  } else if (Writes()) {
    statsOut = storage->StatsPath(runIndex);
    run.writeStats = true;
    run.statsOut = statsOut.c_str();
    run.fastFirstPass = !Output();
  }
  x264_param_t param;
  if (!quorvel::codec::ConfigureEncoder(plan, run, &param)) return codecErr;
  encoder = x264_encoder_open(&param);
  if (encoder == nullptr) return codecErr;
  if (Output()) {
    OSStatus err = UpdateDescription();
    if (err != noErr) {
      CloseEncoder();
      return err;
    }
  }
  x264_param_t actual;
  x264_encoder_parameters(encoder, &actual);
  reordering = actual.i_bframe > 0;
  runFirst = firstFrame;
  runFirstOutput = true;
  // After a restart the decode times climb from the previous run's end by at least one unit
  // per frame; P frames in display order cannot fall behind their display times, and four of
  // them (twice the B pyramid's reorder depth) leave the slack the first B frames need.
  forcedP = runIndex > 0 && reordering ? 4 : 0;
  runBytes = 0;
  runStart = runEnd = 0;
  return noErr;
}

void OpaqueICMCompressionSession::Emit(HeldFrame& frame, SInt64 decodeDuration) {
  frame.valid = false;
  if (!Output() || record.encodedFrameOutputCallback == nullptr) return;
  OpaqueICMEncodedFrame out;
  out.data = frame.data.data();
  out.size = frame.data.size();
  out.decodeDuration = decodeDuration;
  out.displayTime = frame.displayTime;
  out.displayOffset = frame.offset;
  out.decodeTime = frame.displayTime - frame.offset;
  out.displayDuration = frame.displayDuration;
  out.flags = frame.flags;
  out.type = frame.type;
  out.description = frame.description;
  inCallback = true;
  OSStatus taken = record.encodedFrameOutputCallback(record.encodedFrameOutputRefCon, this, noErr, &out, nullptr);
  inCallback = false;
  // A frame the client could not take is lost: the call that emitted it reports so.
  if (taken != noErr && outputError == noErr) outputError = taken;
}

// One access unit from x264: place it on the decode timeline, then hand out the frame held
// before it, whose decode duration is now known.
void OpaqueICMCompressionSession::Take(const x264_nal_t* nals, int count, int size, const x264_picture_t& out) {
  runBytes += static_cast<UInt64>(size);
  HeldFrame& f = incoming;
  f.data.assign(nals[0].p_payload, nals[0].p_payload + size);
  bool reference = false;
  for (int i = 0; i < count; ++i) {
    if ((nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR) && nals[i].i_ref_idc != NAL_PRIORITY_DISPOSABLE) {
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
  f.flags = flags;
  if (intra) {
    f.type = kICMFrameType_I;
  } else if (out.i_type == X264_TYPE_P) {
    f.type = kICMFrameType_P;
  } else {
    f.type = IS_X264_TYPE_B(out.i_type) ? ICMFrameType{kICMFrameType_B} : ICMFrameType{kICMFrameType_Unknown};
  }

  SInt64 decode = 0;
  if (!hasBase) {
    hasBase = true;
    base = out.i_dts;
  } else {
    // The movie lays samples end to end, so a run's first frame starts exactly where the
    // previous run's last frame ended.
    decode = runFirstOutput ? runsEnd : std::max<SInt64>(out.i_dts - base, lastDecode + 1);
  }
  runFirstOutput = false;
  const SInt64 display = out.i_pts - base;  // display time on the decode timeline
  // D <= display holds by construction; should it ever fail, decode order wins and the
  // frame shows late rather than out of order.
  f.offset = std::max<SInt64>(display - decode, 0);
  f.decode = decode;
  f.displayTime = firstTime + out.i_pts;
  f.displayDuration = static_cast<TimeValue64>(reinterpret_cast<intptr_t>(out.opaque));
  f.description = descriptions.empty() ? nullptr : descriptions.back();
  f.valid = true;
  lastDecode = decode;

  if (held.valid) Emit(held, decode - held.decode);
  std::swap(held, incoming);
}

// Drains the encoder, hands out every frame and closes the run.
OSStatus OpaqueICMCompressionSession::FinishRun() {
  if (encoder == nullptr) return noErr;
  OSStatus err = noErr;
  while (x264_encoder_delayed_frames(encoder) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
    if (size < 0) {
      err = codecErr;
      break;
    }
    if (size > 0) Take(nals, count, size, out);
  }
  if (held.valid) {
    // The run's last frame lasts its own display duration; the movie extends the last
    // sample's decode duration to the display end (which covers the reorder delay) itself.
    SInt64 duration = std::max<SInt64>(std::min<SInt64>(held.displayDuration, maxEnd - base - held.decode), 1);
    runsEnd = held.decode + duration;
    Emit(held, duration);
  }
  CloseEncoder();
  if (Writes() && !Reads()) {
    RecordedRun r;
    r.first = runFirst;
    r.count = frames - runFirst;
    r.bytes = runBytes;
    r.start = runStart;
    r.end = runEnd;
    analysis.runs.push_back(r);
  }
  if (Writes() && storage != nullptr) storage->RestrictFiles();
  ++runIndex;
  return err;
}

// ---- Session ----

OSStatus ICMCompressionSessionCreate(CFAllocatorRef, int width, int height, CodecType cType, TimeScale timescale,
                                     ICMCompressionSessionOptionsRef compressionOptions,
                                     CFDictionaryRef sourcePixelBufferAttributes,
                                     ICMEncodedFrameOutputRecord* encodedFrameOutputRecord,
                                     ICMCompressionSessionRef* compressionSessionOut) {
  if (compressionSessionOut == nullptr) return paramErr;
  *compressionSessionOut = nullptr;
  if (cType != kH264CodecType) return noCodecErr;
  if (width <= 0 || height <= 0 || timescale <= 0) return paramErr;
  if (width + (width & 1) > kMaxDimension || height + (height & 1) > kMaxDimension) return paramErr;
  if (compressionOptions != nullptr && quorvel::cf::As<OpaqueICMCompressionSessionOptions>(compressionOptions) == nullptr) {
    return paramErr;
  }
  OSStatus err = CheckAttributes(sourcePixelBufferAttributes, width, height);
  if (err != noErr) return err;

  auto* s = new (std::nothrow) OpaqueICMCompressionSession();
  if (s == nullptr) return memFullErr;
  s->width = width;
  s->height = height;
  s->timeScale = timescale;
  if (compressionOptions != nullptr) {
    s->options = compressionOptions->values;
    s->storage = ICMMultiPassStorageRetain(compressionOptions->storage);
  }
  if (encodedFrameOutputRecord != nullptr) s->record = *encodedFrameOutputRecord;
  s->plan = quorvel::codec::PlanFor(s->options, width, height, timescale);
  s->defaultDuration =
      std::max<TimeValue64>(1, static_cast<TimeValue64>(static_cast<double>(timescale) * s->plan.fpsDen / s->plan.fpsNum + 0.5));

  s->pool = quorvel::cv::MakePool(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
  try {
    s->crew = std::make_unique<quorvel::codec::ConversionCrew>(quorvel::codec::ConversionCrew::HelpersFor(width, height));
  } catch (const std::exception&) {
    s->crew = nullptr;  // no threads to be had: the caller's thread converts alone
  }
  if (s->crew == nullptr) s->crew.reset(new (std::nothrow) quorvel::codec::ConversionCrew(0));
  const std::size_t lumaStride = AlignUp(static_cast<std::size_t>(s->plan.width), 64);
  const std::size_t chromaStride = AlignUp(static_cast<std::size_t>(s->plan.width / 2), 64);
  const std::size_t lumaBytes = lumaStride * static_cast<std::size_t>(s->plan.height);
  const std::size_t chromaBytes = chromaStride * static_cast<std::size_t>(s->plan.height / 2);
  s->planes = static_cast<UInt8*>(std::aligned_alloc(64, lumaBytes + 2 * chromaBytes));
  if (s->pool == nullptr || s->planes == nullptr || s->crew == nullptr) {
    quorvel::cf::Release(s);
    return memFullErr;
  }
  s->image.plane[0] = s->planes;
  s->image.plane[1] = s->planes + lumaBytes;
  s->image.plane[2] = s->planes + lumaBytes + chromaBytes;
  s->image.stride[0] = static_cast<std::ptrdiff_t>(lumaStride);
  s->image.stride[1] = s->image.stride[2] = static_cast<std::ptrdiff_t>(chromaStride);
  x264_picture_init(&s->picture);
  s->picture.img.i_csp = X264_CSP_I420;
  s->picture.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    s->picture.img.plane[i] = s->image.plane[i];
    s->picture.img.i_stride[i] = static_cast<int>(s->image.stride[i]);
  }

  // Opening the single-pass encoder now tells the caller at once whether x264 takes these
  // settings; it encodes the implicit pass when no pass is begun.
  s->ResetPass();
  err = s->OpenRun(0);
  if (err != noErr) {
    quorvel::cf::Release(s);
    return err;
  }
  s->probeEncoder = true;
  *compressionSessionOut = s;
  return noErr;
}

ICMCompressionSessionRef ICMCompressionSessionRetain(ICMCompressionSessionRef session) {
  if (SessionOf(session) != nullptr) quorvel::cf::Retain(session);
  return session;
}

void ICMCompressionSessionRelease(ICMCompressionSessionRef session) {
  if (SessionOf(session) != nullptr) quorvel::cf::Release(session);
}

CVPixelBufferPoolRef ICMCompressionSessionGetPixelBufferPool(ICMCompressionSessionRef session) {
  auto* s = SessionOf(session);
  return s == nullptr ? nullptr : s->pool;
}

OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64 displayDuration,
                                          ICMValidTimeFlags validTimeFlags, ICMCompressionFrameOptionsRef,
                                          ICMSourceTrackingCallbackRecord*, void*) {
  auto* s = SessionOf(session);
  if (s == nullptr || s->inCallback) return paramErr;
  auto* buffer = quorvel::cf::As<__CVPixelBuffer>(pixelBuffer);
  if (buffer == nullptr || buffer->pool->width != static_cast<std::size_t>(s->width) ||
      buffer->pool->height != static_cast<std::size_t>(s->height)) {
    return paramErr;
  }
  // Display times index the frames across passes and order them: they must be given.
  if ((validTimeFlags & kICMValidTime_DisplayTimeStampIsValid) == 0) return paramErr;
  if (displayTimeStamp > kMaxTime || displayTimeStamp < -kMaxTime) return paramErr;
  if (s->passesBegun && !s->passActive) return paramErr;
  if (s->frames > 0 && displayTimeStamp <= s->lastTime) return paramErr;
  if (s->Reads() && s->passActive) {
    if (s->frames >= s->analysis.times.size() || s->analysis.times[s->frames] != displayTimeStamp) return paramErr;
  }
  SessionHold hold(s);
  s->outputError = noErr;

  const std::size_t index = s->frames;
  if (s->encoder != nullptr && s->Reads() && s->passActive && index == s->runLimit) {
    OSStatus err = s->FinishRun();
    if (err != noErr) return err;
  }
  if (s->encoder == nullptr) {
    OSStatus err = s->OpenRun(index);
    if (err != noErr) return err;
  }
  s->probeEncoder = false;

  const TimeValue64 first = index == 0 ? displayTimeStamp : s->firstTime;
  TimeValue64 duration = displayDuration;
  if ((validTimeFlags & kICMValidTime_DisplayDurationIsValid) == 0 || duration <= 0 || duration > kMaxTime) {
    duration = s->defaultDuration;
  }

  s->crew->Convert(buffer->pixels, buffer->pool->bytesPerRow, s->width, s->height, s->image);
  s->picture.i_pts = displayTimeStamp - first;
  s->picture.i_type = s->forcedP > 0 && index > s->runFirst ? X264_TYPE_P : X264_TYPE_AUTO;
  s->picture.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(duration));
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  if (index == 0) s->firstTime = displayTimeStamp;
  int size = x264_encoder_encode(s->encoder, &nals, &count, &s->picture, &out);
  if (size < 0) return codecErr;

  // Accepted.
  if (s->picture.i_type == X264_TYPE_P) --s->forcedP;
  if (index == s->runFirst) s->runStart = displayTimeStamp;
  s->runEnd = std::max(s->runEnd, displayTimeStamp + duration);
  s->frames = index + 1;
  s->lastTime = displayTimeStamp;
  s->maxEnd = std::max<SInt64>(s->maxEnd, displayTimeStamp - s->firstTime + duration);
  if (s->Writes() && !s->Reads()) s->analysis.times.push_back(displayTimeStamp);
  if (size > 0) s->Take(nals, count, size, out);
  return s->TakeOutputError();
}

// Completing frames up to a display time would need part of x264's look-ahead to be
// flushed, which ends the encoder: a request that does not cover every frame submitted
// returns at once and the frames come out with later calls.
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, Boolean completeAllFrames,
                                             TimeValue64 completeUntilDisplayTimeStamp, TimeValue64) {
  auto* s = SessionOf(session);
  if (s == nullptr || s->inCallback) return paramErr;
  if (!completeAllFrames && (s->frames == 0 || completeUntilDisplayTimeStamp < s->lastTime)) return noErr;
  if (s->probeEncoder) return noErr;  // nothing submitted yet
  SessionHold hold(s);
  s->outputError = noErr;
  OSStatus err = s->FinishRun();
  OSStatus taken = s->TakeOutputError();
  return err != noErr ? err : taken;
}

Boolean ICMCompressionSessionSupportsMultiPassEncoding(ICMCompressionSessionRef session, UInt32,
                                                       ICMCompressionPassModeFlags* firstPassModeFlagsOut) {
  auto* s = SessionOf(session);
  // Lossless coding has no rate to distribute: it stays a single pass.
  const bool multiPass = s != nullptr && s->storage != nullptr && !s->plan.lossless;
  if (firstPassModeFlagsOut != nullptr) {
    constexpr ICMCompressionPassModeFlags kAnalysis =
        kICMCompressionPassMode_WriteToMultiPassStorage | kICMCompressionPassMode_NotReadyToOutputEncodedFrames;
    constexpr ICMCompressionPassModeFlags kSingle = kICMCompressionPassMode_OutputEncodedFrames;
    *firstPassModeFlagsOut = multiPass ? kAnalysis : kSingle;
  }
  return multiPass;
}

OSStatus ICMCompressionSessionBeginPass(ICMCompressionSessionRef session, ICMCompressionPassModeFlags passModeFlags,
                                        UInt32) {
  auto* s = SessionOf(session);
  if (s == nullptr || s->inCallback || s->passActive) return paramErr;
  const bool output = (passModeFlags & kICMCompressionPassMode_OutputEncodedFrames) != 0;
  const bool notReady = (passModeFlags & kICMCompressionPassMode_NotReadyToOutputEncodedFrames) != 0;
  const bool writes = (passModeFlags & kICMCompressionPassMode_WriteToMultiPassStorage) != 0;
  const bool reads = (passModeFlags & kICMCompressionPassMode_ReadFromMultiPassStorage) != 0;
  if (output && notReady) return paramErr;
  if (!output && !writes) return paramErr;  // a pass must leave something behind
  if ((writes || reads) && s->storage == nullptr) return paramErr;
  if (reads && (!s->analysis.complete || s->analysis.times.empty())) return paramErr;
  if (!s->passesBegun && s->frames > 0) return paramErr;  // frames already went out in one pass
  s->CloseEncoder();
  s->ResetPass();
  s->passesBegun = true;
  s->passActive = true;
  s->passFlags = passModeFlags;
  if (writes && !reads) s->analysis = AnalysisRecord{};
  return noErr;
}

OSStatus ICMCompressionSessionEndPass(ICMCompressionSessionRef session) {
  auto* s = SessionOf(session);
  if (s == nullptr || s->inCallback || !s->passActive) return paramErr;
  SessionHold hold(s);
  OSStatus err = s->FinishRun();
  if (s->Writes() && !s->Reads()) s->analysis.complete = true;
  s->passActive = false;
  s->lastPassFlags = s->passFlags;
  return err;
}

// Nothing is computed between passes: after an analysis pass the next pass reads the
// statistics and outputs the frames; after a pass that output frames none is needed.
OSStatus ICMCompressionSessionProcessBetweenPasses(ICMCompressionSessionRef session, UInt32,
                                                   Boolean* interpassProcessingDoneOut,
                                                   ICMCompressionPassModeFlags* requestedNextPassModeFlagsOut) {
  auto* s = SessionOf(session);
  if (interpassProcessingDoneOut != nullptr) *interpassProcessingDoneOut = true;
  if (s == nullptr || s->inCallback || s->passActive) return paramErr;
  ICMCompressionPassModeFlags next = 0;
  if (!s->passesBegun) {
    ICMCompressionSessionSupportsMultiPassEncoding(session, 0, &next);
  } else if ((s->lastPassFlags & kICMCompressionPassMode_OutputEncodedFrames) == 0) {
    next = kICMCompressionPassMode_ReadFromMultiPassStorage | kICMCompressionPassMode_OutputEncodedFrames;
  }
  if (requestedNextPassModeFlagsOut != nullptr) *requestedNextPassModeFlagsOut = next;
  return noErr;
}

// ---- Encoded frames ----

OSStatus ICMEncodedFrameGetImageDescription(ICMEncodedFrameRef frame, ImageDescriptionHandle* imageDescOut) {
  if (imageDescOut == nullptr) return paramErr;
  *imageDescOut = frame == nullptr ? nullptr : frame->description;
  return *imageDescOut == nullptr ? paramErr : noErr;
}

const UInt8* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame) { return frame == nullptr ? nullptr : frame->data; }
ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame) { return frame == nullptr ? 0 : frame->size; }
TimeValue64 ICMEncodedFrameGetDecodeTimeStamp(ICMEncodedFrameRef frame) {
  return frame == nullptr ? 0 : frame->decodeTime;
}
TimeValue64 ICMEncodedFrameGetDecodeDuration(ICMEncodedFrameRef frame) {
  return frame == nullptr ? 0 : frame->decodeDuration;
}
TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef frame) {
  return frame == nullptr ? 0 : frame->displayTime;
}
TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef frame) {
  return frame == nullptr ? 0 : frame->displayOffset;
}
TimeValue64 ICMEncodedFrameGetDisplayDuration(ICMEncodedFrameRef frame) {
  return frame == nullptr ? 0 : frame->displayDuration;
}
MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef frame) {
  return frame == nullptr ? 0 : frame->flags;
}
ICMFrameType ICMEncodedFrameGetFrameType(ICMEncodedFrameRef frame) {
  return frame == nullptr ? ICMFrameType{kICMFrameType_Unknown} : frame->type;
}
