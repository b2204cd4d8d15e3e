// The compression settings dialog, with its live preview.
#pragma once

#include "Preview.h"
#include "ui/DialogProtocol.h"

namespace quorvel::dialogs {

// Shows the dialog for the request, with the host's picture (none when it is empty) as the
// preview's test image, and gives the answer. The dialog stays as it is when it closes: the
// process ends with the answer.
ui::protocol::ResultRecord RunImageDialog(const ui::protocol::ImageRequestRecord& request, PreviewImage image);

}  // namespace quorvel::dialogs
