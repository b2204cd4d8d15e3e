// Start-up of the media layer: checks that the encoder and codec libraries it drives can
// be used, and answers the compatibility version.
#include "platform/QTML.h"

#include <csignal>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include "StartState.h"

#if defined(QUORVEL_STARTUP_SEAM)
#include "platform/testing/StartupSeam.h"
#endif

namespace {

// The layer is started or not: starting a started layer changes nothing, one stop stops it.
int startCount = 0;

// The H.264 encoder must accept its default preset, and the sound codecs the layer
// converts with must be present.
OSErr CheckCodecLibraries() {
  x264_param_t param;
  if (x264_param_default_preset(&param, "veryfast", nullptr) != 0) return noCodecErr;
  if (avcodec_find_encoder(AV_CODEC_ID_AAC) == nullptr) return -8961;
  if (avcodec_find_decoder(AV_CODEC_ID_MP3) == nullptr) return -8961;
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
    if (outcome->faultInInitialize) std::raise(SIGSEGV);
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
    if (outcome->faultInGestalt) std::raise(SIGSEGV);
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
#endif
