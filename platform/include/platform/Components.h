// Component Manager: opening a default component by type and subtype. Components are opened
// with OpenADefaultComponent and closed with CloseComponent (platform/StdCompression.h);
// the standard compression type has an image ('imag') and a sound ('soun') component.
#pragma once

#include "platform/StdCompression.h"

constexpr OSType StandardCompressionSubTypeSound = FOUR_CHAR_CODE("soun");

// The default component of componentType and componentSubType, or null when there is none.
ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType);
