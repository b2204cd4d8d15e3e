// The standard sound settings dialog, shown by the dialog helper program.
#include "ui/SoundSettingsDialog.h"

#include "ui/DialogHost.h"
#include "ui/DialogReport.h"

namespace quorvel::ui {

OSErr RunSoundSettingsDialog(const SoundDialogSettings& current, SoundDialogSettings* chosen, DialogEventHook hook,
                             void* hookContext) {
  if (chosen == nullptr) return paramErr;
  protocol::SoundRequestRecord request{};
  request.version = protocol::kVersion;
  request.settings = current;
  if (hook != nullptr) request.flags |= protocol::kFilterInstalled;

  DialogRun run;
  run.requestKind = protocol::Kind::SoundRequest;
  run.request = &request;
  run.requestLength = sizeof request;
  if (hook != nullptr) {
    run.filter = [hook, hookContext](const EventRecord&) {
      hook(hookContext);
      return false;
    };
  }
  protocol::ResultRecord result{};
  const OSErr err = RunDialog(run, &result);
  if (err == noErr) {
    *chosen = result.sound;
    ReportAcceptedDialog(SoundSettingsLine(result.sound));
  }
  return err;
}

}  // namespace quorvel::ui
