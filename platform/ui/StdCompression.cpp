// The standard image compression component. Its dialog is shown by the helper program;
// the options of an accepted choice are built by the same sequence of calls as those of
// the numeric settings call, so a recording behaves the same whichever way it was set up.
#include "platform/StdCompression.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "ComponentRegistry.h"
#include "platform/Components.h"
#include "platform/MacMemory.h"
#include "ui/CompressionChoice.h"
#include "ui/DialogHost.h"
#include "ui/DialogReport.h"
#include "ui/ImageChoice.h"
#include "ui/StdCompressionComponents.h"
#include "ui/StdSoundComponent.h"

// Holds the image compression settings of each open component instance, has the helper program
// show them in a dialog and turns the result into compression session options. Open instances are
// listed in a shared set, and the calls below check it before they use a record, so a closed
// instance is refused. Defaults, test image and preferences go in first; SCRequestSequenceSettings
// then stores what the user accepts, and SCCopyCompressionSessionOptions reads it. SCSetInfo and
// SCGetInfo hand sound instances on to the sound component. The mutex guards the set and not the
// records, so one instance must not be used by two threads at once.
struct ComponentInstanceRecord {
  SCImageSettings settings;
  long preferences = 0;
  std::vector<CodecType> compressors{kH264CodecType};
  bool hasProcs = false;
  SCExtendedProcs procs{};
  PixMapHandle testImage = nullptr;
  bool hasTestRect = false;
  Rect testRect{};
};

namespace {

std::mutex gInstancesMutex;
std::set<ComponentInstanceRecord*>& Instances() {
  static auto* instances = new std::set<ComponentInstanceRecord*>();
  return *instances;
}

// The pointer is only looked up, not followed, so a stale one gives null. The lock is released on
// return, and nothing keeps the record alive after that.
ComponentInstanceRecord* Live(ComponentInstance ci) {
  std::lock_guard lock(gInstancesMutex);
  return Instances().count(ci) != 0 ? ci : nullptr;
}

bool Supported(CodecType type) { return type == kH264CodecType; }

// The test image's pixels inside its rectangle, top-down, 4 bytes a pixel.
std::vector<unsigned char> TestImagePixels(const ComponentInstanceRecord& c, int* width, int* height) {
  *width = *height = 0;
  // Null when the handle belongs to no live world; this has to be known before the handle is
  // followed for its bounds.
  const Ptr base = GetPixBaseAddr(c.testImage);
  const long rowBytes = GetPixRowBytes(c.testImage);
  if (base == nullptr || rowBytes <= 0) return {};
  const Rect bounds = (*c.testImage)->bounds;
  // Both rectangles use the pixel map's own coordinates; clipping keeps the copy below inside the
  // bitmap.
  Rect r = c.hasTestRect ? c.testRect : bounds;
  r.top = std::max(r.top, bounds.top);
  r.left = std::max(r.left, bounds.left);
  r.bottom = std::min(r.bottom, bounds.bottom);
  r.right = std::min(r.right, bounds.right);
  // A test rectangle wholly outside the image counts as no image: no pixels, and width and height
  // stay 0.
  if (r.bottom <= r.top || r.right <= r.left) return {};
  *width = r.right - r.left;
  *height = r.bottom - r.top;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 4);
  for (int y = 0; y < *height; ++y) {
    // The base address is the pixel at the bounds' top left corner, which need not be (0, 0): with
    // bounds.top 10 and r.top 30, copying starts 20 rows down.
    const char* row = base + static_cast<std::ptrdiff_t>(r.top - bounds.top + y) * rowBytes +
                      static_cast<std::ptrdiff_t>(r.left - bounds.left) * 4;
    // Rows are packed with no gap between them, so the reader needs only the width and height.
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(*width) * 4, row,
                static_cast<std::size_t>(*width) * 4);
  }
  return pixels;
}

}  // namespace

namespace {

OSErr OpenImageComponent(OSType /*subType*/, ComponentInstance* ci) {
  auto* record = new (std::nothrow) ComponentInstanceRecord();
  if (record == nullptr) return memFullErr;
  std::lock_guard lock(gInstancesMutex);
  Instances().insert(record);
  *ci = record;
  return noErr;
}

bool IsImageComponent(ComponentInstance ci) { return Live(ci) != nullptr; }

OSErr CloseImageComponent(ComponentInstance ci) {
  {
    std::lock_guard lock(gInstancesMutex);
    // Taken off the list before it is freed, so Live cannot return a record that is being deleted,
    // and a second close gets an error instead of a second delete.
    if (Instances().erase(ci) == 0) return invalidComponentID;
  }
  delete ci;
  return noErr;
}

// Drops the subtype, which the registered open function must accept but OpenSoundComponent does
// not take.
OSErr OpenSoundInstance(OSType /*subType*/, ComponentInstance* ci) { return quorvel::ui::OpenSoundComponent(ci); }

}  // namespace

namespace quorvel::ui {

// Adds the image and the sound component as two entries of one type, told apart by subtype. A
// failed registration is not reported.
void RegisterStandardCompression() {
  using quorvel::core::ComponentFunctions;
  (void)quorvel::core::RegisterComponent(ComponentFunctions{StandardCompressionType, StandardCompressionSubType,
                                                            OpenImageComponent, IsImageComponent, CloseImageComponent});
  (void)quorvel::core::RegisterComponent(ComponentFunctions{StandardCompressionType, StandardCompressionSubTypeSound,
                                                            OpenSoundInstance, IsSoundComponent, CloseSoundComponent});
}

}  // namespace quorvel::ui

// Replaces the whole set of settings, so anything stored earlier with scSettingsStateType or
// accepted in a dialog is lost; call it before those.
ComponentResult SCDefaultPixMapSettings(ComponentInstance ci, PixMapHandle src, short motion) {
  ComponentInstanceRecord* c = Live(ci);
  if (c == nullptr) return badComponentInstance;
  if (src == nullptr || GetPixBaseAddr(src) == nullptr) return paramErr;
  SCImageSettings defaults;
  defaults.depth = (*src)->pixelSize;
  // With no motion asked for, every frame becomes a key frame; otherwise the default choice stays.
  if (motion == 0) defaults.keyFrames = SCImageSettings::kKeyFramesAll;
  // The limit offered first, for the frame's size (the dialog follows the rate chosen).
  const Rect& b = (*src)->bounds;
  // A rate of 0 makes the estimate assume 30 frames a second: 640 by 480 gives about 1198, which
  // rounds to 1200 kbit/s.
  defaults.dataRateLimitKbit = quorvel::ui::SuggestedLimitKbit(b.right - b.left, b.bottom - b.top, 0);
  c->settings = defaults;
  return noErr;
}

// Keeps the handle, not the pixels: they are read when the dialog opens, so the pixel map must
// last until then. The rectangle is copied, and a null one means the whole image.
ComponentResult SCSetTestImagePixMap(ComponentInstance ci, PixMapHandle testPixMap, const Rect* testRect,
                                     short /*testFlags*/) {
  ComponentInstanceRecord* c = Live(ci);
  if (c == nullptr) return badComponentInstance;
  c->testImage = testPixMap;
  c->hasTestRect = testRect != nullptr;
  if (testRect != nullptr) c->testRect = *testRect;
  return noErr;
}

ComponentResult SCSetInfo(ComponentInstance ci, OSType infoType, void* info) {
  // Sound instances are not in this component's set, so they must be passed on before Live would
  // refuse them.
  if (quorvel::ui::IsSoundComponent(ci)) return quorvel::ui::SoundSCSetInfo(ci, infoType, info);
  ComponentInstanceRecord* c = Live(ci);
  if (c == nullptr) return badComponentInstance;
  switch (infoType) {
    case scCompressionListType: {
      c->compressors.clear();
      Handle list = info != nullptr ? *static_cast<Handle*>(info) : nullptr;
      // A null list brings back the default of H.264 alone, whereas a list that names nothing
      // supported leaves no compressor at all, and the dialog request then fails with noCodecErr.
      if (list == nullptr) {
        c->compressors.push_back(kH264CodecType);
        return noErr;
      }
      // Leftover bytes that do not make a whole code are ignored: 10 bytes hold 2 codes.
      const Size count = GetHandleSize(list) / static_cast<Size>(sizeof(OSType));
      for (Size i = 0; i < count; ++i) {
        OSType type;
        // Copied bytewise, so the handle's data needs no particular alignment.
        std::memcpy(&type, *list + i * static_cast<Size>(sizeof(OSType)), sizeof type);
        if (Supported(type)) c->compressors.push_back(type);
      }
      return noErr;
    }
    case scPreferenceFlagsType:
      if (info == nullptr) return paramErr;
      c->preferences = *static_cast<const long*>(info);
      return noErr;
    case scExtendedProcsType:
      // Null info removes the procedures set before.
      c->hasProcs = info != nullptr;
      if (info != nullptr) std::memcpy(&c->procs, info, sizeof c->procs);
      return noErr;
    case scSettingsStateType:
      if (info == nullptr) return paramErr;
      // The whole structure is copied, so info must point to a complete SCImageSettings.
      std::memcpy(&c->settings, info, sizeof c->settings);
      return noErr;
    default:
      return paramErr;
  }
}

ComponentResult SCGetInfo(ComponentInstance ci, OSType infoType, void* info) {
  if (quorvel::ui::IsSoundComponent(ci)) return quorvel::ui::SoundSCGetInfo(ci, infoType, info);
  ComponentInstanceRecord* c = Live(ci);
  if (c == nullptr) return badComponentInstance;
  if (info == nullptr) return paramErr;
  switch (infoType) {
    case scPreferenceFlagsType:
      *static_cast<long*>(info) = c->preferences;
      return noErr;
    case scExtendedProcsType:
      // Reports an error instead of handing out procedures that were not set.
      if (!c->hasProcs) return paramErr;
      std::memcpy(info, &c->procs, sizeof c->procs);
      return noErr;
    case scSettingsStateType:
      std::memcpy(info, &c->settings, sizeof c->settings);
      return noErr;
    default:
      return paramErr;
  }
}

// Packs the settings, the compressor list and the test image into one request and waits for the
// dialog's result. The stored settings change only when the user accepts.
ComponentResult SCRequestSequenceSettings(ComponentInstance ci) {
  using namespace quorvel::ui;
  ComponentInstanceRecord* c = Live(ci);
  if (c == nullptr) return badComponentInstance;
  if (c->compressors.empty()) return noCodecErr;

  protocol::ImageRequestRecord request{};
  request.version = protocol::kVersion;
  if (c->preferences & scAllowZeroFrameRate) request.flags |= protocol::kAllowZeroFrameRate;
  if (c->preferences & scAllowZeroKeyFrameRate) request.flags |= protocol::kAllowZeroKeyFrameRate;
  // The procedures may be set without a filter among them; the helper is told of a filter only
  // when there is one to call.
  const bool filtering = c->hasProcs && c->procs.filterProc != nullptr;
  if (filtering) request.flags |= protocol::kFilterInstalled;
  request.settings = c->settings;
  // One slot is held back, so the list sent ends in a zero entry even when it is cut short.
  const std::size_t listed = std::min<std::size_t>(c->compressors.size(), std::size(request.compressors) - 1);
  std::copy_n(c->compressors.begin(), listed, request.compressors);

  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  // Without a test image the size goes out as 0 by 0 with no extra bytes.
  if (c->testImage != nullptr) pixels = TestImagePixels(*c, &width, &height);
  request.width = width;
  request.height = height;

  DialogRun run;
  run.requestKind = protocol::Kind::ImageRequest;
  run.request = &request;
  run.requestLength = sizeof request;
  // The run only points to the request and the pixels, so both must stay alive until RunDialog
  // returns.
  run.extra = pixels.data();
  run.extraLength = pixels.size();
  if (filtering) {
    // The dialog is named to the filter by the instance that shows it.
    const SCExtendedProcs procs = c->procs;
    const auto dialog = reinterpret_cast<DialogRef>(c);
    // The procedures are captured by value, so an SCSetInfo made while the dialog is open does not
    // change the filter in use.
    run.filter = [procs, dialog](const EventRecord& event) {
      // The filter procedure takes an event it may write to, so it gets a copy; its changes and
      // the item it reports are dropped, and only its yes or no is passed on.
      EventRecord copy = event;
      short itemHit = 0;
      return procs.filterProc(dialog, &copy, &itemHit, procs.refcon) != 0;
    };
  }
  protocol::ResultRecord result{};
  const OSErr err = RunDialog(run, &result);
  // Callers of this component expect its own code for a cancelled dialog, so the general one is
  // translated.
  if (err == userCanceledErr) return scUserCancelled;
  if (err != noErr) return err;
  c->settings = result.image;
  ReportAcceptedDialog(ImageSettingsLine(c->settings));
  return noErr;
}

// The caller owns the options it gets and must release them; on failure it gets null, provided
// outOptions itself is not null.
ComponentResult SCCopyCompressionSessionOptions(ComponentInstance ci, ICMCompressionSessionOptionsRef* outOptions) {
  ComponentInstanceRecord* c = Live(ci);
  if (c == nullptr) return badComponentInstance;
  if (outOptions == nullptr) return paramErr;
  *outOptions = nullptr;
  // The client must first have set this bit through scPreferenceFlagsType.
  if ((c->preferences & scAllowEncodingWithCompressionSession) == 0) return paramErr;
  ICMCompressionSessionOptionsRef options = nullptr;
  const OSStatus err = quorvel::ui::BuildCompressionOptions(quorvel::ui::ChoiceFromImageSettings(c->settings),
                                                            quorvel::ui::AttachTemporaryMultiPassStorage, &options);
  if (err != noErr) {
    // The builder may fail after it has created the options, so a partly filled object is released
    // here.
    if (options != nullptr) ICMCompressionSessionOptionsRelease(options);
    return err;
  }
  *outOptions = options;
  return noErr;
}
