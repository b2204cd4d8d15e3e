// Import with limits, for the fuzz target and tests.
#pragma once

#include "SoundImport.h"

namespace quorvel::sound {

struct ImportOptions {
  // Largest decoded PCM the importer writes before it gives up (invalidMovie); 0: no limit.
  UInt64 maxDecodedBytes = 0;
};

[[nodiscard]] OSErr ImportSoundFileWith(const char* path, const ImportOptions& options, ImportedSound* out);

// libavformat and libavcodec log every oddity of a damaged file, and their encoders' figures,
// on stderr; a library must not. The level is lowered once, and only when nobody in the
// process has chosen one.
void QuietLibavLogs();

// Frames per packet of decoded PCM.
constexpr UInt32 kDecodedFramesPerPacket = 4096;

}  // namespace quorvel::sound
