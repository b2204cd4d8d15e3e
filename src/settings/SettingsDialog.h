// The interactive compression settings: the dialog's modal filter and the routine that
// runs the standard compression dialog on a test bitmap.
#pragma once

#include "platform/StdCompression.h"
#include "quorvel.h"
#include "settings/TVLBitmap.h"

namespace quorvel {

// Calls refcon as the host's dialog callback and lets the dialog handle the event itself.
Boolean DialogFilterProc(DialogRef dialog, EventRecord* event, short* itemHit, long refcon);

// Shows the dialog with image as its test image; the options the user accepted, owned by
// the caller, or null after a cancel or any failure. On Windows the dialog belongs to window
// (when it is one); elsewhere window is not used.
ICMCompressionSessionOptionsRef GrabCSessionOptionsFromStdCompression(TVLBitmap* image, HWND window,
                                                                      DialogCallback dialogCallback);

}  // namespace quorvel
