// The sound settings dialog.
#pragma once

#include "ui/DialogProtocol.h"

namespace quorvel::dialogs {

// Shows the dialog for the request and gives the answer. The dialog stays as it is when it
// closes: the process ends with the answer.
ui::protocol::ResultRecord RunSoundDialog(const ui::protocol::SoundRequestRecord& request);

}  // namespace quorvel::dialogs
