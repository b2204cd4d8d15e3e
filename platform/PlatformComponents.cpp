// The one place that knows every subsystem's components: the top of the media layer.
#include "platform/PlatformComponents.h"

#include <mutex>

#include "movie/MovieImportComponent.h"
#include "ui/StdCompressionComponents.h"

namespace quorvel::platform {

void RegisterComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    quorvel::ui::RegisterStandardCompression();
    quorvel::movie::RegisterMovieImporter();
  });
}

}  // namespace quorvel::platform
