// The interactive compression settings dialog. Not available in this build yet: the call
// runs its frame and guard and then reports failure.
#include "frame/CallFrame.h"
#include "frame/Logging.h"
#include "quorvel.h"

extern "C" {

QUORVEL_API int QUORVEL_CALL SelectCodecParams(int* /*reserved1*/, int* /*reserved2*/, int /*width*/,
                                               int /*height*/, void* /*pixels*/, HWND /*parent*/,
                                               DialogCallback /*callback*/) {
  if (!EnterCall(LogName::SelectCodecParams, Requires::QuickTime)) return 0;
  LogExitWithFalse(LogName::SelectCodecParams);
  return 0;
}

}  // extern "C"
