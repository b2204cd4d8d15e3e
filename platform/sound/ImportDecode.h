// Decoding a sound stream to PCM of its bit depth, for the formats that have no sound
// description of their own.
#pragma once

#include "ImportInternal.h"
#include "SoundImport.h"

namespace quorvel::sound {

// Decodes the first sound stream of the open file source into an unlinked temporary file
// that becomes out->dataFile, in packets of kDecodedFramesPerPacket frames. noMovieFound for a file
// without sound, noCodecErr, invalidMovie, memFullErr or the read or write error.
OSErr DecodeToPcm(const os::File& source, UInt64 size, const ImportOptions& options, ImportedSound* out);

}  // namespace quorvel::sound
