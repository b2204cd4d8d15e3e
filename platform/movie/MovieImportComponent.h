// The movie import component of sound files, opened and closed through the Component
// Manager calls (OpenADefaultComponent with MovieImportType, CloseComponent) once
// RegisterMovieImporter has entered it in their table.
#pragma once

#include "platform/StdCompression.h"

namespace quorvel::movie {

bool IsMovieImporter(ComponentInstance ci);
// invalidComponentID for a subtype other than kSoundFileType.
OSErr OpenMovieImporter(OSType subType, ComponentInstance* ci);
OSErr CloseMovieImporter(ComponentInstance ci);
// Registers the importer for every subtype of MovieImportType (it judges the subtype itself).
void RegisterMovieImporter();

}  // namespace quorvel::movie
