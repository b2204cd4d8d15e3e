// Test harness: sessions built like the library builds them, and a libavcodec decoder.
#include "SessionHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "LibraryPointers.h"
#include "platform/BigEndian.h"

namespace quorvel::test {
namespace {

// Turns synthetic pictures into compressed samples and back into RGB, so that tests can compare
// what a session emits with what went in. Recording draws each picture as '2vuy' into one pixel
// buffer, submits it with a time in milliseconds, and collects the output through the static Sink
// callback. Decode takes those samples in the order they were emitted, sets up libavcodec from the
// avcC of the first one and rebuilds the display times from durations and offsets.
// ExpectFramesMatch then compares the decoded pictures with the palette that PatchPicture drew
// from. Check status() before the first Encode, since a failed constructor leaves no session or
// buffer, and call Complete before decoding so that held frames come out.
int Truncated(double v) { return static_cast<int>(v); }  // toward zero

// Returns a created reference, so each caller has to release it.
CFStringRef Key(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingASCII); }

// CFNumberCreate reads raw bytes as wide as the type says, so the type has to be a 32-bit one to
// match SInt32. The dictionary is made with the CFType callbacks and retains key and number, which
// is why both can be released here.
void SetNumber(CFMutableDictionaryRef dict, const char* key, CFNumberType type, SInt32 value) {
  CFStringRef k = Key(key);
  CFNumberRef n = CFNumberCreate(nullptr, type, &value);
  CFDictionarySetValue(dict, k, n);
  CFRelease(n);
  CFRelease(k);
}

// Only the key is released: kCFBooleanTrue is a shared constant that this code does not own.
void SetTrue(CFMutableDictionaryRef dict, const char* key) {
  CFStringRef k = Key(key);
  CFDictionarySetValue(dict, k, kCFBooleanTrue);
  CFRelease(k);
}

// 4:2:0 planes to RGB as the stream describes them (its matrix and range), in floating
// point so that the comparison measures the stream and not the converter.
void ToRgb(const AVFrame& picture, DecodedFrame* f) {
  // A stream that names any matrix other than BT.709, or none, is converted with the BT.601
  // weights. In the same way a range other than JPEG counts as video range.
  const bool bt709 = picture.colorspace == AVCOL_SPC_BT709;
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const bool full = picture.color_range == AVCOL_RANGE_JPEG;
  // Video range puts luma in 16..235 and chroma in 16..240, so both are stretched to 255 steps:
  // luma 235 becomes (235 - 16) * 255 / 219 = 255.
  const double ys = full ? 1.0 : 255.0 / 219;
  const double cs = full ? 1.0 : 255.0 / 224;
  const double yo = full ? 0 : 16;
  auto clamp = [](double v) { return static_cast<UInt8>(std::clamp(std::lround(v), 0L, 255L)); };
  for (int y = 0; y < f->height; ++y) {
    for (int x = 0; x < f->width; ++x) {
      double luma = (picture.data[0][y * picture.linesize[0] + x] - yo) * ys;
      // Each chroma sample serves a 2 x 2 block unfiltered, so colours are exact only away from
      // colour edges. ExpectFramesMatch leaves out the patch borders for that reason.
      double cb = (picture.data[1][(y / 2) * picture.linesize[1] + x / 2] - 128.0) * cs;
      double cr = (picture.data[2][(y / 2) * picture.linesize[2] + x / 2] - 128.0) * cs;
      double r = luma + 2 * (1 - kr) * cr;
      double b = luma + 2 * (1 - kb) * cb;
      // Green is solved from luma = kr * r + kg * g + kb * b with kg = 1 - kr - kb. It needs r and
      // b before they are clamped, so the clamping comes last.
      double g = (luma - kr * r - kb * b) / (1 - kr - kb);
      UInt8* p = &f->rgb[(static_cast<std::size_t>(y) * f->width + x) * 3];
      p[0] = clamp(r);
      p[1] = clamp(g);
      p[2] = clamp(b);
    }
  }
}

}  // namespace

// Every product is truncated on its own before the sum, so results can be slightly off the rounded
// formula. White gives y = 76 + 149 + 29 = 254, cb = 128 + 127 - 43 - 84 = 128 and cr = 128 + 127
// - 106 - 20 = 129. Truncating the sum instead would change these values.
Ycc FullRangeYcc(Rgb c) {
  int y = Truncated(.299 * c.r) + Truncated(.587 * c.g) + Truncated(.114 * c.b);
  int cb = 128 + Truncated(.5 * c.b) + Truncated(-.1687 * c.r) + Truncated(-.3313 * c.g);
  int cr = 128 + Truncated(.5 * c.r) + Truncated(-.4187 * c.g) + Truncated(-.0813 * c.b);
  return {static_cast<UInt8>(y), static_cast<UInt8>(cb), static_cast<UInt8>(cr)};
}

// Writes pairs in the byte order Cb Y Cr Y, with the chroma of the left pixel alone. An odd width
// still writes a whole last pair, so rowBytes must cover the width rounded up to even: width 5
// writes 12 bytes per row.
void Draw(const Picture& picture, int frame, int width, int height, UInt8* base, std::size_t rowBytes) {
  for (int y = 0; y < height; ++y) {
    UInt8* row = base + static_cast<std::size_t>(y) * rowBytes;
    for (int x = 0; x < width; x += 2) {
      Ycc left = FullRangeYcc(picture(frame, x, y));
      UInt8 right = x + 1 < width ? FullRangeYcc(picture(frame, x + 1, y)).y : 0xA5;
      row[2 * x] = left.cb;
      row[2 * x + 1] = left.y;
      row[2 * x + 2] = left.cr;
      row[2 * x + 3] = right;
    }
  }
}

// Remembers the constructing thread as the host, against which Sink compares later. The first
// failing step that is recorded in createStatus_ stops the session from being created, and
// session_ and buffer_ then stay null.
Recording::Recording(const SessionSetup& setup) : setup_(setup), host_(std::this_thread::get_id()) {
  ICMCompressionSessionOptionsRef options = nullptr;
  createStatus_ = ICMCompressionSessionOptionsCreate(nullptr, &options);
  if (createStatus_ != noErr) return;
  ICMCompressionSessionOptionsSetAllowTemporalCompression(options, setup.temporal);
  ICMCompressionSessionOptionsSetAllowFrameReordering(options, setup.reordering);
  ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, setup.keyFrameInterval);
  ICMCompressionSessionOptionsSetDurationsNeeded(options, true);
  ICMCompressionSessionOptionsSetAllowFrameTimeChanges(options, true);
  auto set = [options](OSType id, const void* value, ByteCount size) {
    return ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id, size,
                                                   value);
  };
  set(kICMCompressionSessionOptionsPropertyID_Quality, &setup.quality, sizeof setup.quality);
  set(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, &setup.frameRate, sizeof setup.frameRate);
  // Exactly one kind of rate is set: the limits when there are some, otherwise the average, even
  // if that is 0.
  if (setup.limits.empty()) {
    set(kICMCompressionSessionOptionsPropertyID_AverageDataRate, &setup.averageDataRate, sizeof(SInt32));
  } else {
    set(kICMCompressionSessionOptionsPropertyID_DataRateLimits, setup.limits.data(),
        setup.limits.size() * sizeof(ICMDataRateLimit));
  }
  if (setup.multiPass) {
    ICMMultiPassStorageRef storage = nullptr;
    createStatus_ = ICMMultiPassStorageCreateWithTemporaryFile(nullptr, nullptr, nullptr, 0, &storage);
    if (createStatus_ == noErr) {
      createStatus_ = set(kICMCompressionSessionOptionsPropertyID_MultiPassStorage, &storage, sizeof storage);
    }
    // The options hold their own reference once the property is set, so the one from creation is
    // given back here.
    ICMMultiPassStorageRelease(storage);
  }

  CFMutableDictionaryRef attributes =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  SetNumber(attributes, "Width", kCFNumberIntType, setup.width);
  SetNumber(attributes, "Height", kCFNumberIntType, setup.height);
  SetNumber(attributes, "PixelFormatType", kCFNumberSInt32Type, static_cast<SInt32>(k2vuyPixelFormat));
  SetTrue(attributes, "CGBitmapContextCompatibility");
  SetTrue(attributes, "CGImageCompatibility");
  // The session calls Sink with this pointer, so the recording must stay at its address while the
  // session lives. Deleting the copy operations ensures that.
  ICMEncodedFrameOutputRecord record = {Sink, this, nullptr};
  if (createStatus_ == noErr) {
    // The time scale of 1000 makes all times and durations in these tests milliseconds.
    createStatus_ = ICMCompressionSessionCreate(nullptr, setup.width, setup.height, kH264CodecType, 1000, options,
                                                attributes, &record, &session_);
  }
  CFRelease(attributes);
  // The session keeps what it needs: the library releases the options right away.
  ICMCompressionSessionOptionsRelease(options);
  if (createStatus_ != noErr) return;
  // One buffer serves the whole recording and stays locked until the destructor. Encode redraws it
  // in place, so a session that still read the pixels after the encode call returned would see the
  // next picture.
  CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session_), &buffer_);
  CVPixelBufferLockBaseAddress(buffer_, 0);
}

Recording::~Recording() {
  if (buffer_ != nullptr) {
    CVPixelBufferUnlockBaseAddress(buffer_, 0);
    CVPixelBufferRelease(buffer_);
  }
  ICMCompressionSessionRelease(session_);
}

// inCall_ is true only while the session call runs, here as in Complete, BeginPass and EndPass. A
// new method that calls into the session and can hand out frames needs the same bracket, or Sink
// counts those frames as stray.
OSStatus Recording::Encode(const Picture& picture, int frame, TimeValue64 time, TimeValue64 duration) {
  Draw(picture, frame, setup_.width, setup_.height, static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffer_)),
       CVPixelBufferGetBytesPerRow(buffer_));
  inCall_ = true;
  OSStatus err = ICMCompressionSessionEncodeFrame(
      session_, buffer_, time, duration, kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid,
      nullptr, nullptr, nullptr);
  inCall_ = false;
  return err;
}

OSStatus Recording::Complete() {
  inCall_ = true;
  OSStatus err = ICMCompressionSessionCompleteFrames(session_, true, 0, 0);
  inCall_ = false;
  return err;
}

OSStatus Recording::BeginPass(ICMCompressionPassModeFlags flags) {
  inCall_ = true;
  OSStatus err = ICMCompressionSessionBeginPass(session_, flags, 0);
  inCall_ = false;
  return err;
}

OSStatus Recording::EndPass() {
  inCall_ = true;
  OSStatus err = ICMCompressionSessionEndPass(session_);
  inCall_ = false;
  return err;
}

// Copies everything out of the encoded frame, so a Sample does not depend on the frame after the
// callback. A stray frame is counted but still recorded. Returning sinkResult lets a test make the
// sink answer with an error.
OSStatus Recording::Sink(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*) {
  auto* self = static_cast<Recording*>(refCon);
  if (!self->inCall_ || std::this_thread::get_id() != self->host_) ++self->stray_;
  Sample s;
  s.data.assign(ICMEncodedFrameGetDataPtr(frame), ICMEncodedFrameGetDataPtr(frame) + ICMEncodedFrameGetDataSize(frame));
  s.decodeDuration = ICMEncodedFrameGetDecodeDuration(frame);
  s.displayOffset = ICMEncodedFrameGetDisplayOffset(frame);
  s.displayTime = ICMEncodedFrameGetDisplayTimeStamp(frame);
  s.decodeTime = ICMEncodedFrameGetDecodeTimeStamp(frame);
  s.displayDuration = ICMEncodedFrameGetDisplayDuration(frame);
  s.flags = ICMEncodedFrameGetMediaSampleFlags(frame);
  s.type = ICMEncodedFrameGetFrameType(frame);
  ImageDescriptionHandle description = nullptr;
  if (ICMEncodedFrameGetImageDescription(frame, &description) == noErr && description != nullptr) {
    const auto* bytes = reinterpret_cast<const UInt8*>(*description);
    // idSize covers the fixed structure and the extension atoms behind it, which Extension
    // searches later.
    s.description.assign(bytes, bytes + (*description)->idSize);
  }
  self->samples.push_back(std::move(s));
  return self->sinkResult;
}

// Results keep the order of the samples, not display order. Durations 33, 33, 34 with offsets 33,
// 67, 0 give decode times 0, 33, 66 and display times 33, 100, 66.
std::vector<TimeValue64> MediaDisplayTimes(const std::vector<Sample>& samples) {
  std::vector<TimeValue64> times;
  TimeValue64 decode = 0;
  for (const Sample& s : samples) {
    times.push_back(decode + s.displayOffset);
    decode += s.decodeDuration;
  }
  return times;
}

// Shifts the whole timeline so that the earliest picture is at 0: 33, 100, 66 becomes 0, 67, 33.
// The minimum is searched for because the first sample need not have the earliest time.
std::vector<TimeValue64> ShownTimes(const std::vector<Sample>& samples) {
  std::vector<TimeValue64> times = MediaDisplayTimes(samples);
  if (times.empty()) return times;
  TimeValue64 earliest = *std::min_element(times.begin(), times.end());
  for (TimeValue64& t : times) t -= earliest;
  return times;
}

// Walks the atoms behind the fixed part of the description. Each starts with a 4-byte size that
// counts its own 8-byte header, then a 4-byte type, so an atom of size 40 yields 32 payload bytes.
// An atom without payload looks the same as a missing one.
std::vector<UInt8> Extension(const std::vector<UInt8>& description, const char (&type)[5]) {
  std::size_t at = sizeof(ImageDescription);
  while (at + 8 <= description.size()) {
    UInt32 size = core::LoadU32(&description[at]);
    // A size below 8 could not move past the header, and a size of 0 would loop forever. A size
    // beyond the end would read outside the description.
    if (size < 8 || at + size > description.size()) break;
    if (std::memcmp(&description[at + 4], type, 4) == 0) {
      return std::vector<UInt8>(description.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                description.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    at += size;
  }
  return {};
}

std::vector<DecodedFrame> Decode(const std::vector<Sample>& samples, std::string* error) {
  std::vector<DecodedFrame> frames;
  if (samples.empty()) return frames;
  std::vector<UInt8> avcC = Extension(samples.front().description, "avcC");
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  core::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  // libavcodec requires zeroed padding behind the extradata because its readers may run past the
  // end, and it must come from the av_malloc family since the context frees it.
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, avcC.data(), avcC.size());
  ctx->extradata_size = static_cast<int>(avcC.size());
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    *error = "decoder refused the avcC";
    return {};
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  std::vector<TimeValue64> display = ShownTimes(samples);
  // One packet can release no picture or several, so this drains until the decoder has nothing
  // ready. It runs after each packet and once more after the flush.
  auto receive = [&]() {
    while (avcodec_receive_frame(ctx.get(), picture) == 0) {
      DecodedFrame f;
      f.displayTime = picture->pts;
      f.width = picture->width;
      f.height = picture->height;
      f.matrix = picture->colorspace;
      f.range = picture->color_range;
      f.primaries = picture->color_primaries;
      f.transfer = picture->color_trc;
      f.rateNum = ctx->framerate.num;
      f.rateDen = ctx->framerate.den;
      f.rgb.resize(static_cast<std::size_t>(f.width) * f.height * 3);
      if (picture->format != AV_PIX_FMT_YUV420P) {
        *error = "unexpected decoded format";
        return;
      }
      ToRgb(*picture, &f);
      for (int row = 0; row < f.height; ++row) {
        const UInt8* luma = picture->data[0] + row * picture->linesize[0];
        f.lumaPlane.insert(f.lumaPlane.end(), luma, luma + f.width);
        // Chroma has half the rows, so it is copied on even rows only.
        if (row % 2 != 0) continue;
        const UInt8* cb = picture->data[1] + (row / 2) * picture->linesize[1];
        const UInt8* cr = picture->data[2] + (row / 2) * picture->linesize[2];
        f.cbPlane.insert(f.cbPlane.end(), cb, cb + f.width / 2);
        f.crPlane.insert(f.crPlane.end(), cr, cr + f.width / 2);
      }
      frames.push_back(std::move(f));
    }
  };
  TimeValue64 decode = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    av_new_packet(packet, static_cast<int>(samples[i].data.size()));
    std::memcpy(packet->data, samples[i].data.data(), samples[i].data.size());
    // The decoder carries pts through its reordering to the picture it belongs to, which is how
    // displayTime ends up on the right frame.
    packet->pts = display[i];
    packet->dts = decode;
    decode += samples[i].decodeDuration;
    if (avcodec_send_packet(ctx.get(), packet) < 0) {
      *error = "decoder refused sample " + std::to_string(i);
    }
    av_packet_unref(packet);
    receive();
  }
  // A null packet starts draining; without it the last pictures held back for reordering would be
  // lost.
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  av_frame_free(&picture);
  av_packet_free(&packet);
  return frames;
}

// ---- Pictures, times and checks shared by the session tests ----

namespace {
// The modulus 8 in PatchPicture and ExpectedPatch is the number of entries here, so all three
// change together.
constexpr Rgb kPalette[] = {{255, 0, 0}, {0, 255, 0},     {0, 0, 255},   {255, 255, 255},
                            {0, 0, 0},   {128, 128, 128}, {255, 255, 0}, {30, 120, 90}};
}  // namespace

// Flat 32 x 32 patches along the top whose colours rotate every 4 frames, over moving
// content below them.
Rgb PatchPicture(int frame, int x, int y) {
  // Frame 5 at x = 40 is in cell 1 and rotation 1, so it takes entry 2, blue. Below the patches, &
  // 255 wraps the pattern into the channel range.
  if (y < kCell) return kPalette[(x / kCell + frame / 4) % 8];
  int v = (x * 5 + y * 3 + frame * 4) & 255;
  return {v, 255 - v, (v * 3) & 255};
}

// Must use the same index as PatchPicture, with the cell given directly instead of x / kCell.
Rgb ExpectedPatch(int frame, int cell) { return kPalette[(cell + frame / 4) % 8]; }

// Display times: regular 30 fps, or irregular gaps as a capture loop produces them.
std::vector<TimeValue64> Times(int count, bool variable, TimeValue64 start) {
  static constexpr int kGaps[] = {33, 17, 16, 50, 8, 34, 3, 40, 21};
  std::vector<TimeValue64> t;
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      t.push_back(start);
    } else {
      // Regular times are computed from the start, with + 15 rounding to the nearest millisecond,
      // so errors do not add up: offsets 33, 67, 100. Irregular times add gap i % 9 to the
      // previous time, so from 1000 they run 1017, 1033, 1083.
      t.push_back(variable ? t.back() + kGaps[i % 9] : start + (i * 1000 + 15) / 30);
    }
  }
  return t;
}

TimeValue64 DurationAt(const std::vector<TimeValue64>& t, std::size_t i) {
  return i + 1 < t.size() ? t[i + 1] - t[i] : 33;
}

// To continue a recording, pass the number of frames already submitted as firstFrame, because
// ExpectFramesMatch takes the picture number from the position in the decoded output.
OSStatus EncodeAll(Recording& rec, const std::vector<TimeValue64>& times, int firstFrame) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    OSStatus err = rec.Encode(PatchPicture, firstFrame + static_cast<int>(i), times[i], DurationAt(times, i));
    if (err != noErr) return err;
  }
  return noErr;
}

int MaxChannelError(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

// Checks the decoded frames against the source: display times relative to the first
// frame, and the colour of every patch (the mean of its interior, so that the encoder's
// noise does not count but any error of matrix, range or chroma does) within 4 per channel.
void ExpectFramesMatch(const std::vector<DecodedFrame>& decoded, const std::vector<TimeValue64>& times, int width) {
  ASSERT_EQ(decoded.size(), times.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    ASSERT_EQ(decoded[i].displayTime, times[i] - times[0]) << "frame " << i;
    for (int cell = 0; cell < width / kCell; ++cell) {
      Rgb want = ExpectedPatch(static_cast<int>(i), cell);
      int sum[3] = {0, 0, 0};
      int n = 0;
      int worst = 0;
      // Leaving out 8 pixels on each side keeps 16 x 16 = 256 samples away from neighbouring
      // patches and the moving content below.
      for (int y = 8; y < kCell - 8; ++y) {
        for (int x = cell * kCell + 8; x < cell * kCell + kCell - 8; ++x) {
          Rgb got = decoded[i].At(x, y);
          sum[0] += got.r;
          sum[1] += got.g;
          sum[2] += got.b;
          ++n;
          worst = std::max(worst, MaxChannelError(got, want));
        }
      }
      Rgb mean = {(sum[0] + n / 2) / n, (sum[1] + n / 2) / n, (sum[2] + n / 2) / n};
      ASSERT_LE(MaxChannelError(mean, want), 4)
          << "frame " << i << " patch " << cell << " (" << want.r << "," << want.g << "," << want.b << ") decoded ("
          << mean.r << "," << mean.g << "," << mean.b << ")";
      // The mean alone can hide local damage: a 4 x 4 block that is off by 50 shifts it by only 16
      // * 50 / 256, about 3, but fails this limit.
      ASSERT_LE(worst, 40) << "frame " << i << " patch " << cell;  // no damaged blocks
    }
  }
}

}  // namespace quorvel::test
