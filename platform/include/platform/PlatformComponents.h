// Start-up wiring of the media layer: enters every component its subsystems implement (the
// standard image and sound compression components, the movie importer) in the Component
// Manager's table. Called by the library before it opens a component; safe to call again and
// from any thread (only the first call registers). Explicit rather than a static
// initialiser, which a static link would drop with the object file that holds it.
#pragma once

namespace quorvel::platform {

void RegisterComponents();

}  // namespace quorvel::platform
