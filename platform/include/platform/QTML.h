// Start-up and shut-down of the media layer, and its version.
#pragma once

#include "platform/MacTypes.h"

constexpr OSType gestaltQuickTime = FOUR_CHAR_CODE("qtim");
// Compatibility version this media layer answers to gestaltQuickTime.
constexpr SInt32 kMediaLayerVersion = 0x07008000;

// Starts the media layer: checks that the H.264 encoder can be used (noCodecErr when it
// cannot). 0 when started; a non-zero result means nothing was started.
OSErr InitializeQTML(long flags);
void TerminateQTML(void);
OSErr Gestalt(OSType selector, SInt32* response);

// 1 while the layer is started, else 0. Starting a started layer changes nothing; one
// TerminateQTML stops it.
int QTMLStartCount(void);
