// Multi-pass control: the host repeats the frames once per pass and asks after each pass
// whether another one follows.
#include "recording/MultiPass.h"

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"

namespace quorvel {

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

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL MultipassYES(void) {
  CallFrame frame(nullptr, Requires::MediaEdits);
  if (!frame) return 0;
  return libraryState.multiPassSupported ? 1 : 0;
}

QUORVEL_API int QUORVEL_CALL BeginPassQT(void) {
  CallFrame frame(LogName::BeginPassQT, Requires::MediaEdits);
  if (!frame) return 0;
  if (!libraryState.multiPassSupported) return frame.Fail();
  OSStatus err = ICMCompressionSessionBeginPass(libraryState.compressionSession, libraryState.passModeFlags, 0);
  if (err != noErr) return frame.Fail(err);
  return frame.Succeed();
}

QUORVEL_API int QUORVEL_CALL AnotherPassRequired(void) {
  CallFrame frame(LogName::AnotherPassRequired, Requires::MediaEdits, ExitLines::Plain);
  if (!frame) return 0;
  ICMCompressionSessionRef session = libraryState.compressionSession;
  ICMCompressionSessionCompleteFrames(session, true, 0, 0);
  if (!libraryState.multiPassSupported) return frame.Fail();
  ICMCompressionSessionEndPass(session);
  if ((libraryState.passModeFlags & kICMCompressionPassMode_OutputEncodedFrames) != 0) return frame.Fail();
  // An error means no further pass can follow: it stays for the host and the loop ends.
  OSStatus err = ProcessBetweenPasses(session, ICMCompressionSessionProcessBetweenPasses, &libraryState.passModeFlags);
  if (err != noErr) return frame.Fail(err);
  return frame.Succeed();
}

}  // extern "C"
