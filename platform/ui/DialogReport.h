// The settings of an accepted dialog as one line of text, for a host that wants to keep them:
// when QUORVEL_DIALOG_REPORT_FD names an open descriptor, each accepted dialog writes its line
// there. The sound line is the value QUORVEL_SOUND_SETTINGS takes; the image line is
// "image key=value ..." with the keys frameRate (16.16), keyFrames (auto, all or a count),
// quality, limitKbit (0: no limit), multiPass and frameReordering (0 or 1).
#pragma once

#include <string>

#include "platform/StdCompression.h"
#include "ui/SoundSettingsDialog.h"

namespace quorvel::ui {

constexpr const char* kDialogReportVariable = "QUORVEL_DIALOG_REPORT_FD";

std::string ImageSettingsLine(const SCImageSettings& settings);
// Empty for a format the sound settings variable cannot name.
std::string SoundSettingsLine(const SoundDialogSettings& settings);

// Writes line and a newline to the descriptor QUORVEL_DIALOG_REPORT_FD names, if any.
void ReportAcceptedDialog(const std::string& line);

}  // namespace quorvel::ui
