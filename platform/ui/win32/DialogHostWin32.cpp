// The dialogs on Windows: shown in the calling process as native dialogs, owned by the
// host's window. No helper program is started and no display needs to be found.
#include <cstring>
#include <utility>

#include "Preview.h"
#include "ui/DialogHost.h"
#include "ui/win32/NativeDialogs.h"

namespace quorvel::ui {
namespace {

thread_local HWND gOwner = nullptr;

// The window the dialog belongs to: the one named for this thread, when it is a window; else
// none (the dialog is a top-level window of its own).
HWND DialogOwner() { return gOwner != nullptr && IsWindow(gOwner) ? gOwner : nullptr; }

}  // namespace

bool DisplayReachable() { return true; }

std::string FindDialogHelper() { return {}; }

OSErr RunDialog(const DialogRun& run, protocol::ResultRecord* result) {
  using namespace protocol;
  *result = ResultRecord{};
  win32::DialogContext context;
  context.owner = DialogOwner();
  context.filter = run.filter;
  context.preview = dialogs::MakePreview;
  if (run.requestKind == Kind::ImageRequest && run.requestLength == sizeof(ImageRequestRecord)) {
    ImageRequestRecord request{};
    std::memcpy(&request, run.request, sizeof request);
    dialogs::PreviewImage image;
    const std::size_t expected =
        request.width > 0 && request.height > 0
            ? static_cast<std::size_t>(request.width) * static_cast<std::size_t>(request.height) * 4
            : 0;
    if (expected != 0 && run.extraLength == expected && run.extra != nullptr) {
      image.width = request.width;
      image.height = request.height;
      const auto* bytes = static_cast<const std::uint8_t*>(run.extra);
      image.pixels.assign(bytes, bytes + expected);
    }
    return win32::ShowImageSettingsDialog(request, std::move(image), context, result);
  }
  if (run.requestKind == Kind::SoundRequest && run.requestLength == sizeof(SoundRequestRecord)) {
    SoundRequestRecord request{};
    std::memcpy(&request, run.request, sizeof request);
    return win32::ShowSoundSettingsDialog(request, context, result);
  }
  return paramErr;
}

}  // namespace quorvel::ui

HWND SetDialogOwnerWindow(HWND owner) { return std::exchange(quorvel::ui::gOwner, owner); }
