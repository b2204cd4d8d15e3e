// The interactive compression settings: the host's frame becomes the test image of the
// standard compression dialog, and the settings the user accepts become the options of the
// next compression session.
#include "settings/SettingsDialog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/MacMemory.h"
#include "platform/StdCompression.h"
#include "quorvel.h"
#include "settings/TVLBitmap.h"

namespace quorvel {

namespace {

constexpr long kPreferenceFlags =
    scAllowZeroFrameRate | scAllowZeroKeyFrameRate | scAllowEncodingWithCompressionSession;  // 0x10C

// A bitmap that holds the whole frame: the requested size, with pixel memory.
bool HoldsFrame(const TVLBitmap& bitmap, int width, int height) {
  return bitmap.GetBits() != nullptr && bitmap.GetWidth() == width && bitmap.GetHeight() == height;
}

SInt32 Int32Option(ICMCompressionSessionOptionsRef options, ComponentPropertyID id) {
  SInt32 value = 0;
  ByteCount used = 0;
  if (ICMCompressionSessionOptionsGetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id, sizeof value,
                                              &value, &used) != noErr) {
    return 0;
  }
  return value;
}

// The settings the host set before (with SetCodecParams) as the dialog shows them: its frame
// rate, key frames, quality, a data rate limit and multi-pass. An average data rate has no
// place in the dialog and is left out.
SCImageSettings HostSettings(ICMCompressionSessionOptionsRef options, SCImageSettings s) {
  s.frameRate = Int32Option(options, kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate);
  const SInt32 interval = ICMCompressionSessionOptionsGetMaxKeyFrameInterval(options);
  s.keyFrames = interval == 0   ? SCImageSettings::kKeyFramesAutomatic
                : interval == 1 ? SCImageSettings::kKeyFramesAll
                                : SCImageSettings::kKeyFramesEvery;
  if (interval > 1) s.keyFrameInterval = interval;
  s.quality = static_cast<CodecQ>(Int32Option(options, kICMCompressionSessionOptionsPropertyID_Quality));
  ICMDataRateLimit limits[kICMMaxDataRateLimits] = {};
  ByteCount used = 0;
  ICMCompressionSessionOptionsGetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                          kICMCompressionSessionOptionsPropertyID_DataRateLimits, sizeof limits, limits,
                                          &used);
  double bytesPerSecond = 0;
  for (std::size_t i = 0; i < used / sizeof(ICMDataRateLimit); ++i) {
    if (limits[i].dataSize <= 0 || limits[i].dataDuration <= 0) continue;
    const double rate = limits[i].dataSize / static_cast<double>(limits[i].dataDuration);
    bytesPerSecond = bytesPerSecond == 0 ? rate : std::min(bytesPerSecond, rate);
  }
  s.dataRate = bytesPerSecond > 0 ? SCImageSettings::kDataRateLimit : SCImageSettings::kDataRateAutomatic;
  if (bytesPerSecond > 0) {
    // The host's limit counts 1024 bytes a second: the round number of kilobits it was made
    // from, where one gives the same units.
    const double kbit = std::min(bytesPerSecond * 8 / 1000, 1e6);
    const double round = std::round(kbit / 10) * 10;
    const bool same = std::lround(round * 1000 / 8 / 1024) == std::lround(bytesPerSecond / 1024);
    s.dataRateLimitKbit = static_cast<SInt32>(same && round > 0 ? round : std::lround(kbit));
  }
  ICMMultiPassStorageRef storage = nullptr;
  ICMCompressionSessionOptionsGetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                          kICMCompressionSessionOptionsPropertyID_MultiPassStorage, sizeof storage,
                                          &storage, &used);
  s.multiPass = storage != nullptr;
  s.frameReordering = ICMCompressionSessionOptionsGetAllowFrameReordering(options);
  return s;
}

// Options the host set before the dialog, read as the call begins; the dialog opens with them.
std::optional<ICMCompressionSessionOptionsRef> gHostOptions;

}  // namespace

// The modal filter: hands every event to the host's callback and lets the dialog have it.
Boolean DialogFilterProc(DialogRef /*dialog*/, EventRecord* /*event*/, short* /*itemHit*/, long refcon) {
  reinterpret_cast<DialogCallback>(refcon)();
  return false;
}

ICMCompressionSessionOptionsRef GrabCSessionOptionsFromStdCompression(TVLBitmap* image, HWND window,
                                                                      DialogCallback dialogCallback) {
  LogMessage("%s enter", LogName::GrabCSessionOptionsFromStdCompression);
  ICMCompressionSessionOptionsRef result = nullptr;
  ComponentInstance instance = nullptr;
  GWorldPtr world = nullptr;
  PixMapHandle pixMap = nullptr;

  do {
    const Rect bounds = {0, 0, static_cast<SInt16>(image->GetHeight()), static_cast<SInt16>(image->GetWidth())};
    if (QTNewGWorld(&world, k32BGRAPixelFormat, &bounds, nullptr, nullptr, 0) != noErr) break;
    pixMap = GetGWorldPixMap(world);
    if (!LockPixels(pixMap)) break;
    if (GetPortHDC(world) == nullptr || GetPortHBITMAP(world) == nullptr) break;

    CGrafPtr savedPort = nullptr;
    GDHandle savedDevice = nullptr;
    GetGWorld(&savedPort, &savedDevice);
    SetGWorld(world, nullptr);
    BitBlt(GetPortHDC(world), 0, 0, image->GetWidth(), image->GetHeight(), image->GetMemDC(), 0, 0, SRCCOPY);
    SetGWorld(savedPort, savedDevice);

    if (OpenADefaultComponent(StandardCompressionType, StandardCompressionSubType, &instance) != noErr ||
        instance == nullptr) {
      break;
    }
    SCDefaultPixMapSettings(instance, pixMap, true);
    if (gHostOptions.has_value()) {
      SCImageSettings settings;
      if (SCGetInfo(instance, scSettingsStateType, &settings) == noErr) {
        settings = HostSettings(*gHostOptions, settings);
        SCSetInfo(instance, scSettingsStateType, &settings);
      }
    }
    SCSetTestImagePixMap(instance, pixMap, nullptr, scPreferCropping);

    const OSType compressor = kH264CodecType;
    Handle list = nullptr;
    PtrToHand(&compressor, &list, sizeof compressor);
    HLock(list);
    SCSetInfo(instance, scCompressionListType, &list);
    DisposeHandle(list);

    long flags = kPreferenceFlags;
    if (SCSetInfo(instance, scPreferenceFlagsType, &flags) != noErr) break;

    SCExtendedProcs procs{};
    if (dialogCallback != nullptr) {
      procs.filterProc = DialogFilterProc;
      procs.hookProc = nullptr;
      procs.refcon = reinterpret_cast<long>(dialogCallback);
      procs.customName[0] = 0;
      SCSetInfo(instance, scExtendedProcsType, &procs);
    }

    // The host's window is not used: the dialog gets no owner window from the library, as
    // hosts have always had it.
    (void)window;
    const ComponentResult answer = SCRequestSequenceSettings(instance);
    if (answer != noErr) break;
    SCCopyCompressionSessionOptions(instance, &result);
  } while (false);

  if (instance != nullptr) CloseComponent(instance);
  if (pixMap != nullptr && (GetPixelsState(pixMap) & pixelsLocked) != 0) UnlockPixels(pixMap);
  if (world != nullptr) DisposeGWorld(world);
  LogExit(LogName::GrabCSessionOptionsFromStdCompression);
  return result;
}

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL SelectCodecParams(int* /*reserved1*/, int* /*reserved2*/, int width, int height,
                                               void* pixels, HWND window, DialogCallback dialogCallback) {
  CallFrame frame(LogName::SelectCodecParams, Requires::QuickTime);
  if (!frame) return 0;
  // The options the host set go with this call: the dialog opens with what they held (the
  // host's frame rate among them), and they are released when it closes.
  ICMCompressionSessionOptionsRef previous = libraryState.sessionOptions;
  libraryState.sessionOptions = nullptr;

  // A frame the test bitmap cannot hold whole (a size outside the test image's 16-bit
  // rectangle, a refused size that fell back to 1 x 1, no pixels) is refused before any
  // dialog is shown.
  std::unique_ptr<TVLBitmap> bitmap;
  if (width >= 0 && width <= 32767 && height >= 0 && height <= 32767 && (pixels != nullptr || width * height == 0)) {
    bitmap.reset(new (std::nothrow) TVLBitmap(width, height, 32, 0, nullptr));
  }
  if (bitmap == nullptr || !HoldsFrame(*bitmap, width, height)) {
    if (previous != nullptr) ICMCompressionSessionOptionsRelease(previous);
    return frame.Fail();
  }
  std::memcpy(bitmap->GetBits(), pixels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);

  if (previous != nullptr) gHostOptions = previous;
  libraryState.sessionOptions = GrabCSessionOptionsFromStdCompression(bitmap.get(), window, dialogCallback);
  gHostOptions.reset();
  if (previous != nullptr) ICMCompressionSessionOptionsRelease(previous);
  bitmap.reset();

  if (libraryState.sessionOptions != nullptr) return frame.Succeed();
  return frame.Fail();
}

}  // extern "C"
