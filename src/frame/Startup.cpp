// Start-up and shut-down of the media layer, with the start count and the version check.
#include "frame/CallFrame.h"
#include "frame/FaultGuard.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "platform/ImageCompression.h"
#include "platform/PlatformComponents.h"
#include "platform/QTML.h"

namespace quorvel {

namespace {

// Lowest accepted version word, compared as a signed number: words with the top bit set
// count as too old.
constexpr SInt32 kLowestVersion = 0x07000000;

struct StartupSteps {
  SInt32 startupError = 0;
  bool started = false;
};

// The guarded part of InitializeQT. Holds nothing that needs a destructor: a fault jumps
// out of it.
void RunStartupSteps(void* context) {
  auto* steps = static_cast<StartupSteps*>(context);
  quorvel::platform::RegisterComponents();
  OSErr err = InitializeQTML(0);
  steps->startupError = err;
  if (err != noErr) return;
  LogMessage("%s after InitializeQTML", LogName::InitializeQT);

  // The word is preset so that a Gestalt that fills nothing counts as too old.
  SInt32 version = 0;
  Gestalt(gestaltQuickTime, &version);
  LogMessage("%s after Gestalt", LogName::InitializeQT);

  if (version >= kLowestVersion) {
    LogExitWithTrue(LogName::InitializeQT);
    steps->started = true;
    return;
  }
  TerminateQTML();
}

}  // namespace

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL InitializeQT(void) {
  CallFrame frame(LogName::InitializeQT, Requires::Nothing);
  if (!frame) return 0;
  libraryState.qtInitialized = false;

  StartupSteps steps;
  if (RunUnderFaultGuard(RunStartupSteps, &steps) == GuardOutcome::Faulted) {
    LogMessage("%s exception during QT call.", LogName::InitializeQT);
    steps.startupError = 0;
    steps.started = false;
  }
  if (steps.started) {
    libraryState.qtInitialized = true;
    libraryState.qtInitCount += 1;
    return 1;
  }
  LogMessage("%s exit with false error=%d", LogName::InitializeQT, static_cast<int>(steps.startupError));
  libraryState.lastErrorQT = steps.startupError;
  return 0;
}

QUORVEL_API void QUORVEL_CALL UninitializeQT(void) {
  CallFrame frame(LogName::UninitializeQT, Requires::Nothing);
  if (!frame) return;
  if (libraryState.qtInitialized) {
    libraryState.qtInitCount -= 1;
    if (libraryState.qtInitCount != 0) return;
    if (libraryState.compressionSession != nullptr) {
      ICMCompressionSessionRelease(libraryState.compressionSession);
    }
    libraryState.compressionSession = nullptr;
    if (libraryState.sessionOptions != nullptr) {
      ICMCompressionSessionOptionsRelease(libraryState.sessionOptions);
    }
    libraryState.sessionOptions = nullptr;
    TerminateQTML();
  }
  libraryState.qtInitialized = false;
  frame.Exit();
}

}  // extern "C"
