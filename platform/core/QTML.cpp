// Start-up of the media layer: checks that the H.264 encoder it drives can be used, and
// answers the compatibility version.
#include "platform/QTML.h"

#include <csignal>
#include <stdexcept>

extern "C" {
#include <x264.h>
}

#include "StartState.h"

#if defined(QUORVEL_STARTUP_SEAM)
#include "platform/testing/StartupSeam.h"
#if defined(_WIN32)
#include <windows.h>
#endif
#endif

namespace {

// The layer is started or not: starting a started layer changes nothing, one stop stops it.
int startCount = 0;

// The H.264 encoder, which every recording needs, must accept its default preset. The
// sound codecs are not asked for here: the sound calls report a missing codec themselves,
// and a host that records video alone does not depend on them.
OSErr CheckCodecLibraries() {
  x264_param_t param;
  if (x264_param_default_preset(&param, "veryfast", nullptr) != 0) return noCodecErr;
  return noErr;
}

#if defined(QUORVEL_STARTUP_SEAM)
const StartupOutcome* outcome = nullptr;
int initializeCalls = 0;
int terminateCalls = 0;
#endif

}  // namespace

OSErr InitializeQTML(long /*flags*/) {
#if defined(QUORVEL_STARTUP_SEAM)
  ++initializeCalls;
  if (outcome != nullptr) {
    if (outcome->initializeResult != noErr) return outcome->initializeResult;
    startCount = 1;
    quorvel::core::SetMediaLayerStarted(true);
    if (outcome->faultInInitialize) RaiseStartupFault();
    return noErr;
  }
#endif
  OSErr err = CheckCodecLibraries();
  if (err != noErr) return err;
  startCount = 1;
  quorvel::core::SetMediaLayerStarted(true);
  return noErr;
}

void TerminateQTML(void) {
#if defined(QUORVEL_STARTUP_SEAM)
  ++terminateCalls;
#endif
  startCount = 0;
  quorvel::core::SetMediaLayerStarted(false);
}

OSErr Gestalt(OSType selector, SInt32* response) {
  if (response == nullptr) return paramErr;
  if (selector != gestaltQuickTime) return gestaltUndefSelectorErr;
#if defined(QUORVEL_STARTUP_SEAM)
  if (outcome != nullptr) {
    if (outcome->faultInGestalt) RaiseStartupFault();
    if (outcome->throwInGestalt) throw std::runtime_error("version query failed");
    *response = outcome->version;
    return noErr;
  }
#endif
  *response = kMediaLayerVersion;
  return noErr;
}

int QTMLStartCount(void) { return startCount; }

#if defined(QUORVEL_STARTUP_SEAM)
void SetStartupOutcome(const StartupOutcome* newOutcome) { outcome = newOutcome; }
int StartupInitializeCalls(void) { return initializeCalls; }
int StartupTerminateCalls(void) { return terminateCalls; }
void ResetStartupCalls(void) {
  initializeCalls = 0;
  terminateCalls = 0;
}
void RaiseStartupFault(void) {
#if defined(_WIN32)
  RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
#else
  std::raise(SIGSEGV);
#endif
}
#endif
