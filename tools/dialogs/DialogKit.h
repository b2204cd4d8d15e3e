// The pieces both dialogs are made of: the window with its buttons, labels, the modal run,
// and the messages that tell the library what the dialog shows and answers.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "ui/DialogProtocol.h"

namespace quorvel::dialogs {

GtkWidget* MnemonicLabel(const char* text, GtkWidget* target);

// A modal dialog with Cancel and OK, in the GNOME layout, which tells the library where its
// buttons are once it is shown.
GtkWidget* NewDialog(const char* title);

// The dialog's summary line, for the library's record of what the dialog said.
void SendText(const std::string& text);

void SendResult(const ui::protocol::ResultRecord& result);

// Shows the dialog and runs it until it is answered (Enter accepts): the response.
int RunModal(GtkWidget* dialog);

}  // namespace quorvel::dialogs
