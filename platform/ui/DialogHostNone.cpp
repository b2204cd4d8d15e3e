// A build without dialogs (Windows until its native dialogs are built in): every dialog
// answers as on a machine without a display, and the caller's result says so.
#include <mutex>

#include "platform/testing/DialogProbe.h"
#include "ui/DialogHost.h"

namespace quorvel::ui {

bool DisplayReachable() { return false; }

std::string FindDialogHelper() { return std::string(); }

OSErr RunDialog(const DialogRun&, protocol::ResultRecord*) { return featureUnsupported; }

}  // namespace quorvel::ui

DialogProbeState DialogProbeSnapshot() { return DialogProbeState(); }

void ResetDialogProbe() {}
