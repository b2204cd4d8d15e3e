// Compression options from the host's parameters.
#include "settings/CodecParams.h"

#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "frame/Logging.h"
#include "settings/CompressionChoice.h"

namespace {

constexpr Float32 kOneSecond = 1.0f;

// Rates arrive in units of 1024 bytes per second; the product wraps like any 32-bit one.
SInt32 BytesPerSecond(int kilobytesPerSecond) {
  return static_cast<SInt32>(static_cast<UInt32>(kilobytesPerSecond) << 10);
}

// The host's numbers as one choice: the data rate by dataRateMode (compared as a signed
// number), every other value unchanged.
CompressionChoice ChoiceFromParameters(int frameRate, int keyFrameInterval, int averageDataRate, int multiPass,
                                       int quality, int dataRateMode, int limitRate1, int limitRate2) {
  CompressionChoice choice;
  choice.frameRate = frameRate;
  choice.keyFrameInterval = keyFrameInterval;
  choice.quality = quality;
  choice.multiPass = multiPass != 0;
  if (dataRateMode == 0) {
    choice.dataRate = CompressionChoice::DataRate::None;
  } else if (dataRateMode == 1 || dataRateMode < 0) {
    choice.dataRate = CompressionChoice::DataRate::Average;
    choice.averageBytesPerSecond = BytesPerSecond(averageDataRate);
  } else if (limitRate1 != 0) {
    choice.dataRate = CompressionChoice::DataRate::Limits;
    choice.limitCount = 2;
    choice.limits[0] = {BytesPerSecond(limitRate1), kOneSecond};
    choice.limits[1] = {BytesPerSecond(limitRate2), kOneSecond};
  } else {
    choice.dataRate = CompressionChoice::DataRate::Limits;
    choice.limitCount = 1;
    choice.limits[0] = {BytesPerSecond(limitRate2), kOneSecond};
  }
  return choice;
}

}  // namespace

long EnableMultiPassWithTemporaryFile(ICMCompressionSessionOptionsRef options, ICMMultiPassStorageRef* storage) {
  LogMessage("%s enter", LogName::EnableMultiPassWithTemporaryFile);
  const long err = AttachTemporaryMultiPassStorage(options, storage);
  LogExit(LogName::EnableMultiPassWithTemporaryFile);
  return err;
}

extern "C" {

QUORVEL_API int QUORVEL_CALL SetCodecParams(int* /*reserved1*/, int* /*reserved2*/, int frameRate, int keyFrameInterval,
                                            int averageDataRate, int multiPass, int quality, int dataRateMode,
                                            int limitRate1, int limitRate2) {
  if (!EnterCall(LogName::SetCodecParams, Requires::QuickTime)) return 0;
  if (libraryState.sessionOptions != nullptr) ICMCompressionSessionOptionsRelease(libraryState.sessionOptions);
  libraryState.sessionOptions = nullptr;

  const CompressionChoice choice = ChoiceFromParameters(frameRate, keyFrameInterval, averageDataRate, multiPass,
                                                        quality, dataRateMode, limitRate1, limitRate2);
  OSStatus err = BuildCompressionOptions(choice, EnableMultiPassWithTemporaryFile, &libraryState.sessionOptions);
  if (err != noErr) {
    RecordError(err);
    if (libraryState.sessionOptions != nullptr) ICMCompressionSessionOptionsRelease(libraryState.sessionOptions);
    libraryState.sessionOptions = nullptr;
    LogExitWithFalse(LogName::SetCodecParams);
    return 0;
  }
  LogExitWithTrue(LogName::SetCodecParams);
  return 1;
}

}  // extern "C"
