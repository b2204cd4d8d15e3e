// Multi-pass control: the host repeats the frames once per pass and asks after each pass
// whether another one follows.
#include "recording/MultiPass.h"

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"

OSStatus ProcessBetweenPasses(ICMCompressionSessionRef session, ProcessBetweenPassesFn process,
                              ICMCompressionPassModeFlags* nextPassModeFlags) {
  Boolean done = false;
  for (int step = 0; step < kMaxBetweenPassSteps; ++step) {
    OSStatus err = process(session, 0, &done, nextPassModeFlags);
    if (done) return noErr;
    if (err != noErr) return err;
  }
  return codecErr;
}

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
  OSStatus err = ProcessBetweenPasses(session, ICMCompressionSessionProcessBetweenPasses, &libraryState.passModeFlags);
  if (err != noErr) {
    // No further pass can follow: the error stays for the host and the loop ends.
    RecordError(err);
    LogExit(LogName::AnotherPassRequired);
    return 0;
  }
  LogExit(LogName::AnotherPassRequired);
  return 1;
}

}  // extern "C"
