// The interactive compression settings: the host's frame becomes the test image of the
// standard compression dialog, and the settings the user accepts become the options of the
// next compression session.
#include "settings/SettingsDialog.h"

#include <cstring>
#include <memory>
#include <new>

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/MacMemory.h"
#include "platform/StdCompression.h"
#include "quorvel.h"
#include "settings/TVLBitmap.h"

namespace {

constexpr long kPreferenceFlags =
    scAllowZeroFrameRate | scAllowZeroKeyFrameRate | scAllowEncodingWithCompressionSession;  // 0x10C

// A bitmap that holds the whole frame: the requested size, with pixel memory.
bool HoldsFrame(const TVLBitmap& bitmap, int width, int height) {
  return bitmap.GetBits() != nullptr && bitmap.GetWidth() == width && bitmap.GetHeight() == height;
}

}  // namespace

// The modal filter: hands every event to the host's callback and lets the dialog have it.
Boolean DialogFilterProc(DialogRef /*dialog*/, EventRecord* /*event*/, short* /*itemHit*/, long refcon) {
  reinterpret_cast<DialogCallback>(refcon)();
  return false;
}

ICMCompressionSessionOptionsRef GrabCSessionOptionsFromStdCompression(TVLBitmap* image, HWND /*window*/,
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

    if (SCRequestSequenceSettings(instance) != noErr) break;
    SCCopyCompressionSessionOptions(instance, &result);
  } while (false);

  if (instance != nullptr) CloseComponent(instance);
  if (pixMap != nullptr && (GetPixelsState(pixMap) & pixelsLocked) != 0) UnlockPixels(pixMap);
  if (world != nullptr) DisposeGWorld(world);
  LogExit(LogName::GrabCSessionOptionsFromStdCompression);
  return result;
}

extern "C" {

QUORVEL_API int QUORVEL_CALL SelectCodecParams(int* /*reserved1*/, int* /*reserved2*/, int width, int height,
                                               void* pixels, HWND window, DialogCallback dialogCallback) {
  CallFrame frame(LogName::SelectCodecParams, Requires::QuickTime);
  if (!frame) return 0;
  if (libraryState.sessionOptions != nullptr) ICMCompressionSessionOptionsRelease(libraryState.sessionOptions);
  libraryState.sessionOptions = nullptr;

  // A frame the test bitmap cannot hold whole (a size outside the test image's 16-bit
  // rectangle, a refused size that fell back to 1 x 1, no pixels) is refused before any
  // dialog is shown.
  std::unique_ptr<TVLBitmap> bitmap;
  if (width >= 0 && width <= 32767 && height >= 0 && height <= 32767 && (pixels != nullptr || width * height == 0)) {
    bitmap.reset(new (std::nothrow) TVLBitmap(width, height, 32, 0, nullptr));
  }
  if (bitmap == nullptr || !HoldsFrame(*bitmap, width, height)) {
    LogExitWithFalse(LogName::SelectCodecParams);
    return 0;
  }
  std::memcpy(bitmap->GetBits(), pixels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);

  libraryState.sessionOptions = GrabCSessionOptionsFromStdCompression(bitmap.get(), window, dialogCallback);
  bitmap.reset();

  if (libraryState.sessionOptions != nullptr) {
    LogExitWithTrue(LogName::SelectCodecParams);
    return 1;
  }
  LogExitWithFalse(LogName::SelectCodecParams);
  return 0;
}

}  // extern "C"
