// The library side of the dialog helper program: finds it, starts it when a display can
// be reached, hands it the request and relays its events until the user's answer comes.
#pragma once

#include <functional>
#include <string>

#include "ui/DialogProtocol.h"

namespace quorvel::ui {

// Whether the X display named by DISPLAY looks reachable: for a local display, its socket
// accepts a connection. A display on another host is left to the helper to try.
bool DisplayReachable();

// Path of the helper program: next to the library, in ../libexec/quorvel/ from it (or
// wherever the install layout puts libexec relative to the library), at its installed
// path, or in the build tree; empty when none is there.
std::string FindDialogHelper();

struct DialogRun {
  protocol::Kind requestKind;
  const void* request = nullptr;
  std::size_t requestLength = 0;
  const void* extra = nullptr;  // sent after the request record (the test image)
  std::size_t extraLength = 0;
  // Called on the calling thread for every event of the dialog's windows; true keeps the
  // event from the dialog. Null: no filter, events are not forwarded.
  std::function<bool(const EventRecord&)> filter;
};

// Shows one dialog and waits for it: on Linux through the helper program, on Windows in
// this process as a native dialog. noErr with *result filled when the user accepted,
// userCanceledErr when they cancelled, featureUnsupported when no display can be reached,
// fnfErr when the helper program is missing, ioErr when the helper (or the window) failed.
OSErr RunDialog(const DialogRun& run, protocol::ResultRecord* result);

}  // namespace quorvel::ui
