// What the dialogs of this process did, for tests: whether a helper was started, its
// process id while it runs, the events it forwarded and the previews it reported. Safe to
// read from another thread while a dialog is up.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/ImageCompression.h"

struct DialogPreviewReport {
  CodecQ quality = 0;
  UInt32 encodedBytes = 0;
  UInt32 estimateBytesPerSecond = 0;
  double psnr = 0;
};

struct DialogProbeState {
  int helpersStarted = 0;  // helper programs started since the last reset
  pid_t helperPid = 0;     // the running helper, 0 when none
  bool shown = false;      // the running (or last) helper showed its window
  unsigned long window = 0;
  int eventsForwarded = 0;
  std::vector<DialogPreviewReport> previews;
};

DialogProbeState DialogProbeSnapshot();
void ResetDialogProbe();
