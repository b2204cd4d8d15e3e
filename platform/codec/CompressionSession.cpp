// H.264 compression sessions on libx264: the Image Compression Manager's calls.
//
// Frames come in through EncodeFrame as '2vuy' pixel buffers, are converted to I420 (video
// range) in a picture the session owns, and go to x264 with their display time as the pts
// (time base 1/timeScale, variable frame rate). A session thread feeds x264 (EncodeQueue.h),
// so EncodeFrame returns once the picture is queued. Encoded frames leave through the output
// callback on the caller's thread only, during its session calls (EncodeFrame,
// CompleteFrames and the pass calls): a frame the session thread encoded waits for the next
// one. CompleteFrames waits for every queued frame.
//
// The work is shared by three parts: the encoder runs (X264Run.h: open, encode, restart
// after CompleteFrames, close), the decode timeline (DecodeTimeline.h: the held frames,
// decode durations, display offsets) and the pass bookkeeping (PassBookkeeping.h: analysis
// pass, repeated frames and the times checked). This file holds the session object and
// puts them together.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AvcImageDescription.h"
#include "ChromaConversion.h"
#include "ConversionCrew.h"
#include "DecodeTimeline.h"
#include "EncodeQueue.h"
#include "EncoderSettings.h"
#include "MultiPassStorage.h"
#include "Os.h"
#include "PassBookkeeping.h"
#include "PixelBuffer.h"
#include "SessionOptions.h"
#include "SessionTuning.h"
#include "X264Run.h"
#include "platform/ImageCompression.h"
#include "platform/MacMemory.h"

using quorvel::codec::AccessUnit;
using quorvel::codec::EncoderPlan;
using quorvel::codec::TimedFrame;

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

// Display times and durations beyond this are refused or ignored, so that no sum or
// difference of them can overflow.
constexpr TimeValue64 kMaxTime = TimeValue64{1} << 60;

}  // namespace

struct OpaqueICMCompressionSession : quorvel::cf::Object {
  static constexpr quorvel::cf::TypeID kType = quorvel::cf::TypeID::CompressionSession;
  OpaqueICMCompressionSession() : Object(kType, quorvel::cf::DeleteAs<OpaqueICMCompressionSession>) {}
  ~OpaqueICMCompressionSession();

  // First, so that it goes last: the encoder threads, the session thread and the
  // conversion helpers run the library's code until the members below have ended them.
  quorvel::os::ImageHold imageHold;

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

  // The threads that help make the I420 pictures, and either the session thread with its
  // queue of pictures or the one picture encoded on the caller's thread.
  std::unique_ptr<quorvel::codec::ConversionCrew> crew;
  std::unique_ptr<quorvel::codec::EncodeQueue> queue;
  std::unique_ptr<quorvel::codec::SessionPicture> picture;

  quorvel::codec::PassBookkeeping passes;
  quorvel::codec::DecodeTimeline timeline;
  quorvel::codec::X264Run run;
  AccessUnit unit;                // the latest unit out of the encoder
  std::vector<TimedFrame> ready;  // frames whose times are final, to hand out

  // Image descriptions handed out (kept until the session goes).
  std::vector<UInt8> sps;
  std::vector<UInt8> pps;
  std::vector<ImageDescriptionHandle> descriptions;

  bool inCallback = false;
  bool probeEncoder = false;  // the encoder opened at creation, not used yet

  // A new pass (or the implicit one): no encoder, nothing on the timeline.
  void ResetPass();
  OSStatus OpenRun(std::size_t firstFrame);
  OSStatus FinishRun();
  void CloseEncoder();
  OSStatus UpdateDescription();
  // Hands out what the session thread has encoded; its error, if any.
  OSStatus Deliver();
  // Places the unit in `unit` on the timeline and hands out the frames it completes.
  void Take();
  void EmitReady();
  void Emit(TimedFrame& frame);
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
  // Frames still queued or inside the encoder are dropped: frames leave only during the
  // session calls.
  queue.reset();
  CloseEncoder();
  quorvel::cf::Release(pool);
  ICMMultiPassStorageRelease(storage);
  for (ImageDescriptionHandle h : descriptions) DisposeHandle(reinterpret_cast<Handle>(h));
}

void OpaqueICMCompressionSession::ResetPass() { timeline.ResetPass(); }

void OpaqueICMCompressionSession::CloseEncoder() {
  if (queue != nullptr) {
    // Nothing is queued when a run is closed (runs end through FinishRun); should something
    // be, it is encoded and dropped with the run, never left for a later one.
    queue->WaitIdle();
    std::vector<AccessUnit> dropped;
    queue->Collect(&dropped);
  }
  run.Close();
  probeEncoder = false;
}

// The description of the current run's parameter sets; a new handle only when they change.
OSStatus OpaqueICMCompressionSession::UpdateDescription() {
  std::vector<UInt8> newSps;
  std::vector<UInt8> newPps;
  OSStatus err = run.ParameterSets(&newSps, &newPps);
  if (err != noErr) return err;
  // x264 codes with the session's clock as its time base, so its stream would claim that
  // many frames a second; the stream says the expected rate instead (none when unknown).
  if (options.expectedFrameRate > 0) {
    newSps = quorvel::codec::WithNominalRate(newSps, plan.fpsNum, plan.fpsDen, false);
  } else {
    newSps = quorvel::codec::WithNominalRate(newSps, 0, 0, false);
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
  const quorvel::codec::RunSettings settings = passes.SettingsForRun(firstFrame, plan, timeScale);
  OSStatus err = run.Open(plan, settings, passes.restarting());
  if (err != noErr) return err;
  if (passes.Output()) {
    err = UpdateDescription();
    if (err != noErr) {
      CloseEncoder();
      return err;
    }
  }
  timeline.BeginRun();
  return noErr;
}

void OpaqueICMCompressionSession::Emit(TimedFrame& frame) {
  if (!passes.Output() || record.encodedFrameOutputCallback == nullptr) return;
  OpaqueICMEncodedFrame out;
  out.data = frame.unit.data.data();
  out.size = frame.unit.data.size();
  out.decodeDuration = frame.decodeDuration;
  out.displayTime = frame.displayTime;
  out.displayOffset = frame.offset;
  out.decodeTime = frame.displayTime - frame.offset;
  out.displayDuration = frame.unit.displayDuration;
  out.flags = frame.unit.flags;
  out.type = frame.unit.type;
  out.description = frame.description;
  inCallback = true;
  OSStatus taken = record.encodedFrameOutputCallback(record.encodedFrameOutputRefCon, this, noErr, &out, nullptr);
  inCallback = false;
  // A frame the client could not take is lost: the call that emitted it reports so.
  if (taken != noErr && outputError == noErr) outputError = taken;
}

void OpaqueICMCompressionSession::Take() {
  passes.CountBytes(unit.data.size());
  ImageDescriptionHandle description = descriptions.empty() ? nullptr : descriptions.back();
  timeline.Place(std::move(unit), description, &ready);
  EmitReady();
}

void OpaqueICMCompressionSession::EmitReady() {
  for (TimedFrame& frame : ready) Emit(frame);
  ready.clear();
}

OSStatus OpaqueICMCompressionSession::Deliver() {
  if (queue == nullptr) return noErr;
  std::vector<AccessUnit> units;
  OSStatus err = queue->Collect(&units);
  for (AccessUnit& u : units) {
    unit = std::move(u);
    Take();
  }
  return err;
}

// Waits for the queued frames, drains the encoder, hands out every frame and closes the run.
OSStatus OpaqueICMCompressionSession::FinishRun() {
  if (!run.open()) return noErr;
  if (queue != nullptr) queue->WaitIdle();
  OSStatus err = Deliver();
  for (;;) {
    bool produced = false;
    OSStatus drained = run.Drain(&unit, &produced);
    if (drained != noErr && err == noErr) err = drained;
    if (drained != noErr || !produced) break;
    Take();
  }
  timeline.EndRun(&ready);
  EmitReady();
  CloseEncoder();
  passes.FinishRun();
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
  // A frame size no H.264 decoder takes is the caller's argument out of range, as an
  // impossible one is: paramErr, before anything is computed from it.
  if (!quorvel::codec::FrameSizeFits(width, height) || timescale <= 0) return paramErr;
  if (compressionOptions != nullptr &&
      quorvel::cf::As<OpaqueICMCompressionSessionOptions>(compressionOptions) == nullptr) {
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
  s->passes.Configure(s->storage, s->plan.lossless);
  s->defaultDuration = std::max<TimeValue64>(
      1, static_cast<TimeValue64>(static_cast<double>(timescale) * s->plan.fpsDen / s->plan.fpsNum + 0.5));

  const quorvel::codec::SessionTuning tuning = quorvel::codec::GetSessionTuning();
  if (tuning.threads != 0) s->plan.threads = std::max(tuning.threads, int{X264_THREADS_AUTO});
  if (tuning.lookaheadThreads != 0)
    s->plan.lookaheadThreads = std::max(tuning.lookaheadThreads, int{X264_THREADS_AUTO});

  s->pool = quorvel::cv::MakePool(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
  try {
    s->crew =
        std::make_unique<quorvel::codec::ConversionCrew>(quorvel::codec::ConversionCrew::HelpersFor(width, height));
  } catch (const std::exception&) {
    s->crew = nullptr;  // no threads to be had: the caller's thread converts alone
  }
  if (s->crew == nullptr) s->crew.reset(new (std::nothrow) quorvel::codec::ConversionCrew(0));
  if (tuning.queue) {
    try {
      s->queue = std::make_unique<quorvel::codec::EncodeQueue>(
          s->run, s->plan.width, s->plan.height,
          tuning.queueFrames > 0 ? tuning.queueFrames : quorvel::codec::kQueueFrames, quorvel::codec::kQueueBytes);
    } catch (const std::exception&) {
      s->queue = nullptr;  // no session thread to be had: frames are encoded on the caller's thread
    }
  }
  if (s->queue == nullptr) s->picture = quorvel::codec::SessionPicture::Make(s->plan.width, s->plan.height);
  if (s->pool == nullptr || s->crew == nullptr || (s->queue == nullptr && s->picture == nullptr)) {
    quorvel::cf::Release(s);
    return memFullErr;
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
  OSStatus err = s->passes.CheckFrame(displayTimeStamp);
  if (err != noErr) return err;
  SessionHold hold(s);
  s->outputError = noErr;

  const std::size_t index = s->passes.frames();
  if (s->run.open() && s->passes.RunEndsBefore(index)) {
    err = s->FinishRun();
    if (err != noErr) return err;
  }
  if (!s->run.open()) {
    err = s->OpenRun(index);
    if (err != noErr) return err;
  }
  s->probeEncoder = false;

  TimeValue64 duration = displayDuration;
  if ((validTimeFlags & kICMValidTime_DisplayDurationIsValid) == 0 || duration <= 0 || duration > kMaxTime) {
    duration = s->defaultDuration;
  }

  quorvel::codec::SessionPicture* picture = s->picture.get();
  if (s->queue != nullptr) {
    picture = s->queue->Acquire();
    if (picture == nullptr) return memFullErr;
  }
  s->crew->Convert(buffer->pixels, buffer->pool->bytesPerRow, s->width, s->height, picture->image);
  picture->picture.i_pts = s->timeline.PtsOf(displayTimeStamp);
  picture->picture.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(duration));
  bool produced = false;
  if (s->queue != nullptr) {
    // Accepted once queued: x264 refuses only what the checks above already refused (or
    // fails for want of memory, which the next call reports).
    s->queue->Submit(picture);
  } else {
    err = s->run.Encode(&picture->picture, &s->unit, &produced);
    if (err != noErr) return err;
  }

  // Accepted.
  s->timeline.Submit(displayTimeStamp, duration);
  s->passes.Accept(displayTimeStamp, duration);
  if (produced) s->Take();
  err = s->Deliver();
  OSStatus taken = s->TakeOutputError();
  return taken != noErr ? taken : err;
}

// Completing frames up to a display time would need part of x264's look-ahead to be
// flushed, which ends the encoder: a request that does not cover every frame submitted
// returns at once and the frames come out with later calls.
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, Boolean completeAllFrames,
                                             TimeValue64 completeUntilDisplayTimeStamp, TimeValue64) {
  auto* s = SessionOf(session);
  if (s == nullptr || s->inCallback) return paramErr;
  if (s->probeEncoder) return noErr;  // nothing submitted yet
  SessionHold hold(s);
  s->outputError = noErr;
  OSStatus err = noErr;
  if (!completeAllFrames && (s->passes.frames() == 0 || completeUntilDisplayTimeStamp < s->passes.lastTime())) {
    err = s->Deliver();  // what the session thread has encoded so far, nothing more
  } else {
    err = s->FinishRun();
  }
  OSStatus taken = s->TakeOutputError();
  return err != noErr ? err : taken;
}

Boolean ICMCompressionSessionSupportsMultiPassEncoding(ICMCompressionSessionRef session, UInt32,
                                                       ICMCompressionPassModeFlags* firstPassModeFlagsOut) {
  auto* s = SessionOf(session);
  if (s == nullptr) {
    if (firstPassModeFlagsOut != nullptr) *firstPassModeFlagsOut = kICMCompressionPassMode_OutputEncodedFrames;
    return false;
  }
  return s->passes.SupportsMultiPass(firstPassModeFlagsOut);
}

OSStatus ICMCompressionSessionBeginPass(ICMCompressionSessionRef session, ICMCompressionPassModeFlags passModeFlags,
                                        UInt32) {
  auto* s = SessionOf(session);
  if (s == nullptr || s->inCallback) return paramErr;
  OSStatus err = s->passes.Begin(passModeFlags);
  if (err != noErr) return err;
  s->CloseEncoder();
  s->ResetPass();
  return noErr;
}

OSStatus ICMCompressionSessionEndPass(ICMCompressionSessionRef session) {
  auto* s = SessionOf(session);
  if (s == nullptr || s->inCallback) return paramErr;
  OSStatus err = s->passes.CheckEnd();
  if (err != noErr) return err;
  SessionHold hold(s);
  err = s->FinishRun();
  s->passes.End();
  return err;
}

OSStatus ICMCompressionSessionProcessBetweenPasses(ICMCompressionSessionRef session, UInt32,
                                                   Boolean* interpassProcessingDoneOut,
                                                   ICMCompressionPassModeFlags* requestedNextPassModeFlagsOut) {
  auto* s = SessionOf(session);
  if (interpassProcessingDoneOut != nullptr) *interpassProcessingDoneOut = true;
  if (s == nullptr || s->inCallback || s->passes.passActive()) return paramErr;
  if (requestedNextPassModeFlagsOut != nullptr) *requestedNextPassModeFlagsOut = s->passes.NextPass();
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
