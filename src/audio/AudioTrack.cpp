// Adding an audio file's sound to the recording. Not available in this build yet: the
// call runs its frame and guards and then reports failure.
#include "frame/CallFrame.h"
#include "frame/Logging.h"
#include "quorvel.h"

extern "C" {

QUORVEL_API int QUORVEL_CALL AddMP3FileAsTrack(char* /*path*/) {
  if (!EnterCall(LogName::AddMP3FileAsTrack, Requires::MediaEdits)) return 0;
  LogExitWithFalse(LogName::AddMP3FileAsTrack);
  return 0;
}

}  // extern "C"
