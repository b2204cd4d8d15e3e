// Flattening a movie file in place. Not available in this build yet: the call writes its
// two lines and reports failure.
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "quorvel.h"

extern "C" {

QUORVEL_API int QUORVEL_CALL FlattenMovieQT(char* /*path*/) {
  LogMessage("%s enter", LogName::FlattenMovieQT);
  libraryState.lastErrorQT = 0;
  LogExit(LogName::FlattenMovieQT);
  return 0;
}

}  // extern "C"
