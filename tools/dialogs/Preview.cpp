// Preview: the test image through the same compression session a recording uses, then
// through libavcodec's H.264 decoder, as a player would show it.
#include "Preview.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "LibraryPointers.h"
#include "conversion/ColourTables.h"
#include "conversion/FrameConversion.h"
#include "platform/BigEndian.h"
#include "ui/ImageChoice.h"

namespace quorvel::dialogs {
namespace {

using core::LoadU32;

// What Encode hands to Decode. CollectFrame fills it while the session runs: each encoded frame is
// copied in the order the session gives it out, and avcC keeps the decoder configuration from the
// first frame whose description holds one. Both are needed, since Decode opens the decoder with
// avcC and then feeds it frames.front().
struct Encoded {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> avcC;
};

// The 'avcC' payload among the image description's extension atoms.
std::vector<std::uint8_t> AvcConfiguration(ImageDescriptionHandle description) {
  if (description == nullptr || *description == nullptr) return {};
  const auto* base = reinterpret_cast<const std::uint8_t*>(*description);
  const auto total = static_cast<std::size_t>((*description)->idSize);
  std::size_t at = sizeof(ImageDescription);
  // Each atom starts with a big-endian size that counts its own 8-byte header, then its type. An
  // atom of size 40 therefore has 32 payload bytes, from at + 8 to at + 40.
  while (at + 8 <= total) {
    const std::size_t size = LoadU32(base + at);
    // A size below 8 could not even cover the header, and 0 would keep the loop in place for ever.
    // The second test keeps the copied range inside the description.
    if (size < 8 || at + size > total) break;
    if (LoadU32(base + at + 4) == FOUR_CHAR_CODE("avcC")) return {base + at + 8, base + at + size};
    at += size;
  }
  return {};
}

// The session's output callback. refCon is the Encoded that Encode put in the output record, so
// that object must outlive the session. The bytes are copied, and nothing in Encoded points into
// the frame afterwards.
OSStatus CollectFrame(void* refCon, ICMCompressionSessionRef, OSStatus error, ICMEncodedFrameRef frame, void*) {
  if (error != noErr) return error;
  auto* encoded = static_cast<Encoded*>(refCon);
  const std::uint8_t* data = ICMEncodedFrameGetDataPtr(frame);
  encoded->frames.emplace_back(data, data + ICMEncodedFrameGetDataSize(frame));
  if (encoded->avcC.empty()) {
    ImageDescriptionHandle description = nullptr;
    if (ICMEncodedFrameGetImageDescription(frame, &description) == noErr) {
      encoded->avcC = AvcConfiguration(description);
    }
  }
  return noErr;
}

// The dictionary was created with the CFType callbacks and retains what it is given, so the two
// references made here are released at once.
void SetNumber(CFMutableDictionaryRef dict, const char* key, SInt32 value) {
  CFStringRef keyString = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingASCII);
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
  CFDictionarySetValue(dict, keyString, number);
  CFRelease(number);
  CFRelease(keyString);
}

// Pushes the image through a real compression session and leaves the result in out. It succeeds
// only when at least one frame and a decoder configuration have arrived, which is what lets Decode
// call frames.front() without a check.
bool Encode(const PreviewImage& test, const SCImageSettings& settings, Encoded* out, std::string* error) {
  ui::CompressionChoice choice = ui::ChoiceFromImageSettings(settings);
  choice.multiPass = false;  // the preview is one pass; the recording's passes refine the same rate
  ICMCompressionSessionOptionsRef options = nullptr;
  OSStatus err = ui::BuildCompressionOptions(choice, nullptr, &options);
  if (err != noErr) {
    if (options != nullptr) ICMCompressionSessionOptionsRelease(options);
    *error = "options " + std::to_string(err);
    return false;
  }
  CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
  SetNumber(attributes, "Width", test.width);
  SetNumber(attributes, "Height", test.height);
  SetNumber(attributes, "PixelFormatType", static_cast<SInt32>(k2vuyPixelFormat));
  ICMEncodedFrameOutputRecord record = {CollectFrame, out, nullptr};
  ICMCompressionSessionRef session = nullptr;
  err = ICMCompressionSessionCreate(nullptr, test.width, test.height, kH264CodecType, 1000, options, attributes,
                                    &record, &session);
  // Both are released before err is looked at, so the failure path below has nothing of its own to
  // free.
  CFRelease(attributes);
  ICMCompressionSessionOptionsRelease(options);
  if (err != noErr) {
    *error = "session " + std::to_string(err);
    return false;
  }

  CVPixelBufferRef buffer = nullptr;
  err = CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session), &buffer);
  if (err == noErr) err = CVPixelBufferLockBaseAddress(buffer, 0);
  // From here err carries the first failure through every step, and the buffer and session are
  // released at one place whatever happened. The conversion goes through an intermediate planar
  // picture, and the pixel buffer's own row length is used because its rows may be padded.
  if (err == noErr) {
    std::vector<std::uint8_t> planar(static_cast<std::size_t>(test.width) * static_cast<std::size_t>(test.height) * 4);
    ConvertFrameToPlanar(test.pixels.data(), test.width, test.height, planar.data(), test.width, test.height, false);
    PackPlanarTo2vuy(planar.data(), test.width, test.height,
                     static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer)),
                     static_cast<std::ptrdiff_t>(CVPixelBufferGetBytesPerRow(buffer)));
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    const Fixed rate = settings.frameRate > 0 ? settings.frameRate : 30 << 16;
    // The session's time scale is 1000 and rate is 16.16 fixed point, so 30 frames a second gives
    // 1000 * 65536 / 1966080 = 33 units. Rates above 1000 would round down to 0, hence the minimum
    // of 1.
    const TimeValue64 duration = std::max<TimeValue64>(1, static_cast<TimeValue64>(1000.0 * 65536 / rate));
    const ICMValidTimeFlags valid = kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid;
    // The same buffer goes in twice, at times 0 and duration. The second frame thus shows what a
    // picture that has not changed costs.
    for (int i = 0; i < 2 && err == noErr; ++i) {
      err = ICMCompressionSessionEncodeFrame(session, buffer, i * duration, duration, valid, nullptr, nullptr, nullptr);
    }
    // An encoder may hold frames back. This forces them through CollectFrame before the session is
    // released and out is examined.
    if (err == noErr) err = ICMCompressionSessionCompleteFrames(session, true, 0, 0);
  }
  if (buffer != nullptr) CVPixelBufferRelease(buffer);
  ICMCompressionSessionRelease(session);
  // The text can read "encode 0": the session reported no error, but no frame or no avcC came out.
  if (err != noErr || out->frames.empty() || out->avcC.empty()) {
    *error = "encode " + std::to_string(err);
    return false;
  }
  return true;
}

// Some failures here return without a text. MakePreview then supplies a general one, so a caller
// of its own must not take an empty error for success.
bool Decode(const Encoded& encoded, int width, int height, PreviewImage* out, std::string* error) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    *error = "no H.264 decoder";
    return false;
  }
  core::CodecContextPtr context(avcodec_alloc_context3(codec));
  core::PacketPtr packet(av_packet_alloc());
  core::FramePtr frame(av_frame_alloc());
  if (!context || !packet || !frame) return false;
  // libavcodec wants extradata from its own allocator with zeroed padding behind it, because its
  // bit readers may run past the end. Given an avcC here, the decoder reads packets as
  // length-prefixed units, the form that goes with that configuration.
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(encoded.avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (context->extradata == nullptr) return false;
  std::memcpy(context->extradata, encoded.avcC.data(), encoded.avcC.size());
  context->extradata_size = static_cast<int>(encoded.avcC.size());
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    *error = "decoder refused the stream";
    return false;
  }
  // The first frame in decoding order is the key frame.
  const std::vector<std::uint8_t>& key = encoded.frames.front();
  if (av_new_packet(packet.get(), static_cast<int>(key.size())) < 0) return false;
  std::memcpy(packet->data, key.data(), key.size());
  packet->flags |= AV_PKT_FLAG_KEY;
  if (avcodec_send_packet(context.get(), packet.get()) < 0) return false;
  // The null packet starts draining. Without it the decoder could keep the single picture back for
  // reordering and the receive below would find nothing.
  avcodec_send_packet(context.get(), nullptr);
  if (avcodec_receive_frame(context.get(), frame.get()) < 0) {
    *error = "no picture decoded";
    return false;
  }

  // The decoded frame can differ in size from the test image, so the result is cut to what both
  // cover.
  out->width = std::min(width, frame->width);
  out->height = std::min(height, frame->height);
  out->pixels.assign(static_cast<std::size_t>(out->width) * static_cast<std::size_t>(out->height) * 4, 0);
  SwsContext* scaler = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                      frame->width, frame->height, AV_PIX_FMT_BGRA,
                                      SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  // BT.601 video range, as the stream is tagged.
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  // The source range is 0 (video) and the destination range 1 (full), so black and white reach 0
  // and 255 in BGRA. Brightness 0 with contrast and saturation at 1 << 16 leaves the picture
  // unaltered.
  sws_setColorspaceDetails(scaler, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  std::vector<std::uint8_t> full(static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height) * 4);
  std::uint8_t* planes[1] = {full.data()};
  int strides[1] = {frame->width * 4};
  sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(scaler);
  // Rows are copied singly because the two widths may differ. With a frame 102 wide and a result
  // 101 wide, row 2 is read at byte 816 and written at byte 808.
  for (int y = 0; y < out->height; ++y) {
    std::memcpy(out->pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out->width) * 4,
                full.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame->width) * 4,
                static_cast<std::size_t>(out->width) * 4);
  }
  return true;
}

}  // namespace

double Psnr(const PreviewImage& a, const PreviewImage& b) {
  const int width = std::min(a.width, b.width);
  const int height = std::min(a.height, b.height);
  if (width <= 0 || height <= 0) return 0;
  double squares = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* ra = a.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) * 4;
    const std::uint8_t* rb = b.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(b.width) * 4;
    for (int x = 0; x < width; ++x) {
      // The fourth byte of a pixel is left out, so its value cannot affect the result.
      for (int c = 0; c < 3; ++c) {
        const double d = static_cast<double>(ra[x * 4 + c]) - rb[x * 4 + c];
        squares += d * d;
      }
    }
  }
  const double mse = squares / (static_cast<double>(width) * height * 3);
  // Equal pictures would divide by zero, so they get the cap of 99. If every colour byte is off by
  // 5, mse is 25 and the result is 10 * log10(65025 / 25), about 34.2 dB.
  return mse <= 0 ? 99.0 : std::min(99.0, 10 * std::log10(255.0 * 255.0 / mse));
}

PreviewResult MakePreview(const PreviewImage& test, const SCImageSettings& settings) {
  // A function-local static is initialised once even when several threads arrive together, and
  // this happens before Encode reaches the frame conversion.
  static const bool tablesBuilt = (BuildColourTables(), true);
  (void)tablesBuilt;
  PreviewResult result;
  if (test.width <= 0 || test.height <= 0) {
    result.error = "no test image";
    return result;
  }
  Encoded encoded;
  if (!Encode(test, settings, &encoded, &result.error)) return result;
  if (!Decode(encoded, test.width, test.height, &result.decoded, &result.error)) {
    if (result.error.empty()) result.error = "decoding failed";
    return result;
  }
  result.keyFrameBytes = static_cast<std::uint32_t>(encoded.frames.front().size());
  result.otherFrameBytes = encoded.frames.size() > 1 ? static_cast<std::uint32_t>(encoded.frames[1].size()) : 0;

  // A second's worth of frames: one key frame per interval, the rest like the second frame.
  const double fps = settings.frameRate > 0 ? settings.frameRate / 65536.0 : 30.0;
  double interval = fps * 10;  // the encoder's own spacing when left automatic
  if (settings.keyFrames == SCImageSettings::kKeyFramesAll) interval = 1;
  if (settings.keyFrames == SCImageSettings::kKeyFramesEvery) interval = std::max(1, settings.keyFrameInterval);
  // The average over one key frame interval. At 30 fps with the automatic interval of 300, a key
  // frame of 20000 bytes and others of 500 give 30 * (20000 + 299 * 500) / 300 = 16950 bytes a
  // second. The interval is at least 1 when set by the user, which keeps the division valid.
  double perSecond = fps * (result.keyFrameBytes + (interval - 1) * result.otherFrameBytes) / interval;
  double busy = fps * result.keyFrameBytes;
  // The limit is in kilobits: 2000 caps both figures at 250000 bytes a second.
  if (settings.dataRate == SCImageSettings::kDataRateLimit) {
    perSecond = std::min(perSecond, settings.dataRateLimitKbit * 1000.0 / 8);
    busy = std::min(busy, settings.dataRateLimitKbit * 1000.0 / 8);
  }
  // Converting a double too large for 32 bits is undefined, so both figures stop at 4e9, just
  // under the type's maximum.
  result.estimateBytesPerSecond = static_cast<std::uint32_t>(std::min(perSecond, 4e9));
  result.busyBytesPerSecond = static_cast<std::uint32_t>(std::min(busy, 4e9));
  result.psnr = Psnr(test, result.decoded);
  // Set last, so every early return above leaves ok false.
  result.ok = true;
  return result;
}

}  // namespace quorvel::dialogs
