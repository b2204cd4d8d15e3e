// The event relay: every event of the dialog's windows goes to the library before the toolkit
// handles it, and waits for the filter's word when the library has a filter installed.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>

namespace quorvel::dialogs {

// Leaves at once, without the toolkit's clean-up: the process exists for one dialog.
[[noreturn]] inline void Leave(int status) { _exit(status); }

struct EventRelay {
  int fd = -1;
  bool filter = false;
  gint64 shownAt = 0;
};
extern EventRelay gRelay;

// Every event of the dialog's windows passes here before the toolkit handles it.
void RelayEvent(GdkEvent* event, gpointer);

// The library went away: no one is left to answer.
gboolean WatchSocket(gint fd, GIOCondition condition, gpointer);

}  // namespace quorvel::dialogs
