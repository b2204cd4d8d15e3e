// Compression options built from the host's numbers.
#pragma once

#include "platform/ImageCompression.h"

namespace quorvel {

// Creates multi-pass storage on a temporary file and attaches it to options. Returns 0
// with the storage in *storage, or the failing call's status with *storage null.
OSStatus EnableMultiPassWithTemporaryFile(ICMCompressionSessionOptionsRef options, ICMMultiPassStorageRef* storage);

}  // namespace quorvel
