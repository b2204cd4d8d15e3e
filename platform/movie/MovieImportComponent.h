// The movie import component of sound files, opened and closed through the Component
// Manager calls (OpenADefaultComponent with MovieImportType, CloseComponent).
#pragma once

#include "platform/StdCompression.h"

namespace quorvel::movie {

bool IsMovieImporter(ComponentInstance ci);
// invalidComponentID for a subtype other than kSoundFileType.
OSErr OpenMovieImporter(OSType subType, ComponentInstance* ci);
OSErr CloseMovieImporter(ComponentInstance ci);

}  // namespace quorvel::movie
