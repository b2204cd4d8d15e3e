// What the dialogs of this process did, for tests: whether a helper was started, its
// process id while it runs, the events it forwarded and the previews it reported. Safe to
// read from another thread while a dialog is up.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/ImageCompression.h"

struct DialogPreviewReport {
  CodecQ quality = 0;
  UInt32 encodedBytes = 0;
  UInt32 estimateBytesPerSecond = 0;
  double psnr = 0;
  UInt32 shownChecksum = 0;  // of the preview's pixels as drawn, where the dialog draws them itself
};

struct DialogBox {
  int x = 0, y = 0, width = 0, height = 0;
};

struct DialogProbeState {
  int helpersStarted = 0;  // helper programs started since the last reset
  pid_t helperPid = 0;     // the running helper, 0 when none
  bool shown = false;      // the running (or last) helper showed its window
  unsigned long window = 0;
  int eventsForwarded = 0;
  std::vector<DialogPreviewReport> previews;
  // The window as first shown: its size, its OK and Cancel buttons, whether OK is the default.
  int windowWidth = 0, windowHeight = 0;
  DialogBox ok, cancel;
  bool okIsDefault = false;
  std::vector<std::string> texts;  // what the dialog said, in order: its source, its summaries
};

DialogProbeState DialogProbeSnapshot();
void ResetDialogProbe();
