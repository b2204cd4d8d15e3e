// Multi-pass control: the host repeats the frames once per pass and asks after each pass
// whether another one follows.
#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"

namespace {

// Processing between passes that never reports itself done is given up after this many
// steps, so a failing session cannot keep the host waiting for ever.
constexpr int kMaxBetweenPassSteps = 64;

}  // namespace

extern "C" {

QUORVEL_API int QUORVEL_CALL MultipassYES(void) {
  CallFrame frame(nullptr, Requires::MediaEdits);
  if (!frame) return 0;
  return libraryState.multiPassSupported ? 1 : 0;
}

QUORVEL_API int QUORVEL_CALL BeginPassQT(void) {
  CallFrame frame(LogName::BeginPassQT, Requires::MediaEdits);
  if (!frame) return 0;
  if (!libraryState.multiPassSupported) {
    LogExitWithFalse(LogName::BeginPassQT);
    return 0;
  }
  OSStatus err = ICMCompressionSessionBeginPass(libraryState.compressionSession, libraryState.passModeFlags, 0);
  if (err != noErr) {
    RecordError(err);
    LogExitWithFalse(LogName::BeginPassQT);
    return 0;
  }
  LogExitWithTrue(LogName::BeginPassQT);
  return 1;
}

QUORVEL_API int QUORVEL_CALL AnotherPassRequired(void) {
  CallFrame frame(LogName::AnotherPassRequired, Requires::MediaEdits);
  if (!frame) return 0;
  ICMCompressionSessionRef session = libraryState.compressionSession;
  ICMCompressionSessionCompleteFrames(session, true, 0, 0);
  if (!libraryState.multiPassSupported) {
    LogExit(LogName::AnotherPassRequired);
    return 0;
  }
  ICMCompressionSessionEndPass(session);
  if ((libraryState.passModeFlags & kICMCompressionPassMode_OutputEncodedFrames) != 0) {
    LogExit(LogName::AnotherPassRequired);
    return 0;
  }
  Boolean done = false;
  for (int step = 0; !done; ++step) {
    OSStatus err = ICMCompressionSessionProcessBetweenPasses(session, 0, &done, &libraryState.passModeFlags);
    if (!done && (err != noErr || step + 1 == kMaxBetweenPassSteps)) {
      // No further pass can follow: the error stays for the host and the loop ends.
      RecordError(err != noErr ? err : codecErr);
      LogExit(LogName::AnotherPassRequired);
      return 0;
    }
  }
  LogExit(LogName::AnotherPassRequired);
  return 1;
}

}  // extern "C"
