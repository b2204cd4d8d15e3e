// The settings dialogs as native Windows dialogs, shown in the calling process: modal to
// their owner window, built from an in-memory dialog template, driven by the dialog
// manager's keyboard handling (Tab, Enter for OK, Escape for Cancel, Alt and the underlined
// letter), and run by a message loop of their own so that the host's filter sees every
// message of the dialog's windows before the dialog does.
#pragma once

#include <functional>

#include "Preview.h"
#include "platform/Gdi.h"
#include "ui/DialogProtocol.h"

namespace quorvel::ui::win32 {

// Sees each message of the dialog as an event (see EventFromMessage); true keeps it from
// the dialog.
using EventFilter = std::function<bool(const EventRecord&)>;
// Encodes the test image at the settings and decodes it again; called on a worker thread.
using PreviewMaker = dialogs::PreviewResult (*)(const dialogs::PreviewImage& test, const SCImageSettings& settings);

struct DialogContext {
  HWND owner = nullptr;  // disabled while the dialog is up; null: no owner
  EventFilter filter;    // null: no filter
  PreviewMaker preview = nullptr;
};

// The compression settings dialog for request with image (top-down) as its test image.
// noErr with the settings chosen in result->image, userCanceledErr when cancelled, ioErr
// when the window cannot be made.
OSErr ShowImageSettingsDialog(const protocol::ImageRequestRecord& request, dialogs::PreviewImage image,
                              const DialogContext& context, protocol::ResultRecord* result);

// The sound settings dialog; noErr with result->sound, userCanceledErr or ioErr.
OSErr ShowSoundSettingsDialog(const protocol::SoundRequestRecord& request, const DialogContext& context,
                              protocol::ResultRecord* result);

// A message of the dialog's windows as an event: keys (keyDown, autoKey for a repeat,
// keyUp; the character in the low byte, the scan code above it), mouse buttons, paint
// (updateEvt), activation (activateEvt, activeFlag when becoming active); any other message
// is an osEvt whose message field holds the Windows message number. The dialog's first
// event is its WM_INITDIALOG. when counts milliseconds from shownAt (GetTickCount).
EventRecord EventFromMessage(const MSG& message, DWORD shownAt);

}  // namespace quorvel::ui::win32
