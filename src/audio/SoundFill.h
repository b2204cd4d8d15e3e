// The fill callback through which the Sound Converter reads the source sound media.
#pragma once

#include "audio/SoundConversionCalls.h"

namespace quorvel {

// The state of one conversion's reads; soundData is the first member, so the record's
// address is also the address of the SoundComponentData handed to the converter.
struct SoundFillState {
  ExtendedSoundComponentData soundData;
  Handle sampleBuffer;
  Media media;
  TimeValue readTime;
  TimeValue endTime;
  UInt32 sampleBufferSize;
  Boolean sourceLeft;
  Boolean variableSource;
  // The error of a read that failed before the end of the media: the conversion ends there,
  // and fails with it rather than make a movie that stops early.
  OSErr readError;
};

// refCon is the conversion's SoundFillState. True when soundData describes new source
// data, false when no source is left or a read failed (readError).
Boolean FillBufferDataProc(SoundComponentData** data, void* refCon);

}  // namespace quorvel
