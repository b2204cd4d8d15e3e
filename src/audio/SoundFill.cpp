// Reads the next run of source samples for the Sound Converter.
#include "audio/SoundFill.h"

#include "frame/Logging.h"

namespace quorvel {

namespace {

void ClearSourceData(SoundFillState* state) {
  state->sourceLeft = false;
  state->soundData.desc.buffer = nullptr;
  state->soundData.desc.sampleCount = 0;
  state->soundData.bufferSize = 0;
  state->soundData.commonFrameSize = 0;
}

}  // namespace

Boolean FillBufferDataProc(SoundComponentData** data, void* refCon) {
  auto* state = static_cast<SoundFillState*>(refCon);
  if (state->readTime >= state->endTime) ClearSourceData(state);
  if (!state->sourceLeft) {
    *data = &state->soundData.desc;
    return false;
  }

  long size = 0;
  TimeValue sampleTime = 0;
  TimeValue durationPerSample = 0;
  long numberOfSamples = 0;
  const OSErr err =
      GetMediaSample(state->media, state->sampleBuffer, static_cast<long>(state->sampleBufferSize), &size,
                     state->readTime, &sampleTime, &durationPerSample, nullptr, nullptr, 0, &numberOfSamples, nullptr);
  // A read that brings no packet of a variable source is taken as the end: the packet size
  // below would divide by zero. A read that fails before the media's end (the file's read
  // failed, or it was cut short since it was opened) ends the conversion as a failure: the
  // sound after it would be missing.
  if (err != noErr || size == 0 || (state->variableSource && numberOfSamples <= 0)) {
    ClearSourceData(state);
    if (err != noErr && size > 0) LogMessage("GetMediaSample - Failed in FillBufferDataProc");
    state->readError = err;
    *data = &state->soundData.desc;
    return false;
  }

  // 32-bit arithmetic, as the media's times are.
  const auto d = static_cast<SInt32>(durationPerSample);
  const auto n = static_cast<SInt32>(numberOfSamples);
  state->readTime =
      static_cast<TimeValue>(static_cast<UInt32>(sampleTime) + static_cast<UInt32>(d) * static_cast<UInt32>(n));
  state->soundData.desc.sampleCount = static_cast<SInt32>(static_cast<UInt32>(d) * static_cast<UInt32>(n));
  state->soundData.bufferSize = static_cast<SInt32>(size);
  if (state->variableSource) state->soundData.commonFrameSize = static_cast<SInt32>(size) / n;
  *data = &state->soundData.desc;
  return true;
}

}  // namespace quorvel
