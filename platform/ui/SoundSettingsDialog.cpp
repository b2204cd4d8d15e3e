// Until the dialog helper program can show the sound dialog, no dialog can be shown.
#include "SoundSettingsDialog.h"

namespace quorvel::ui {

OSErr RunSoundSettingsDialog(const SoundDialogSettings&, SoundDialogSettings* chosen, DialogEventHook, void*) {
  if (chosen == nullptr) return paramErr;
  return featureUnsupported;
}

}  // namespace quorvel::ui
