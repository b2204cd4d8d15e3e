// The movie import component's entry in the Component Manager's table.
#include "ComponentRegistry.h"
#include "MovieImportComponent.h"
#include "platform/MovieFiles.h"

namespace quorvel::movie {

void RegisterMovieImporter() {
  (void)quorvel::core::RegisterComponent(quorvel::core::ComponentFunctions{
      MovieImportType, quorvel::core::kAnyComponentSubType, OpenMovieImporter, IsMovieImporter, CloseMovieImporter});
}

}  // namespace quorvel::movie
