// Multi-pass control: the processing between two passes.
#pragma once

#include "platform/ImageCompression.h"

namespace quorvel {

using ProcessBetweenPassesFn = OSStatus (*)(ICMCompressionSessionRef session, UInt32 flags, Boolean* done,
                                            ICMCompressionPassModeFlags* nextPassModeFlags);

// Processing between passes that never reports itself done is given up after this many
// steps, so a failing session cannot keep the host waiting for ever.
constexpr int kMaxBetweenPassSteps = 64;

// Runs process on session until it reports itself done; the next pass's mode goes into
// *nextPassModeFlags. Returns noErr when done; otherwise the error that stopped it, or
// codecErr when it was still not done after kMaxBetweenPassSteps steps.
OSStatus ProcessBetweenPasses(ICMCompressionSessionRef session, ProcessBetweenPassesFn process,
                              ICMCompressionPassModeFlags* nextPassModeFlags);

}  // namespace quorvel
