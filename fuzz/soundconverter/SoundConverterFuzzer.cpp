// Fuzz target of the sound converter on outside data. Input: one byte choosing the source
// format and channels, one byte giving the length of the 'wave' atoms in units of 4 bytes,
// the atoms, then the source bytes, fed in runs as a client feeds a media's samples. The
// converter turns them into 16-bit PCM; every result is one of the media layer's codes and
// nothing is read or written outside the buffers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/MacMemory.h"
#include "platform/Sound.h"
#include "sound/SoundConverterCookies.h"

namespace {

struct Feed {
  const UInt8* bytes;
  std::size_t size;
  std::size_t at = 0;
  std::size_t run;
  bool variable;
  std::vector<UInt8> copy;
  ExtendedSoundComponentData data{};
};

Boolean Fill(SoundComponentData** data, void* refCon) {
  auto* f = static_cast<Feed*>(refCon);
  *data = &f->data.desc;
  if (f->at >= f->size) return false;
  const std::size_t n = std::min(f->run, f->size - f->at);
  f->copy.assign(f->bytes + f->at, f->bytes + f->at + n);  // the buffer holds exactly the run
  f->at += n;
  f->data.desc.flags = kExtendedSoundData;
  f->data.desc.buffer = f->copy.data();
  f->data.desc.sampleCount = static_cast<SInt32>(n);
  f->data.recordSize = sizeof(ExtendedSoundComponentData);
  f->data.extendedFlags = kExtendedSoundBufferSizeValid | (f->variable ? kExtendedSoundCommonFrameSizeValid : 0);
  f->data.bufferSize = static_cast<SInt32>(n);
  f->data.commonFrameSize = f->variable ? static_cast<SInt32>(1 + n % 700) : 0;
  return true;
}

[[noreturn]] void Broken(const char* what, OSErr err) {
  std::fprintf(stderr, "sound converter broke a promise: %s (%d)\n", what, err);
  std::abort();
}

void Check(OSErr err, const char* what) {
  if (err != noErr && std::strcmp(GetStatusName(err), "unknown") == 0) Broken(what, err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr OSType kFormats[] = {kMPEG4AudioFormat, kAppleLosslessFormat,    kMP3Format,
                                        kIMACompression,   kULawCompression,        k24BitFormat,
                                        kFloat32Format,    k16BitLittleEndianFormat};
  const OSType format = kFormats[data[0] & 7];
  const SInt16 channels = static_cast<SInt16>(1 + ((data[0] >> 3) & 1));
  const bool variable = format == kMPEG4AudioFormat || format == kAppleLosslessFormat || format == kMP3Format;
  std::size_t waveSize = std::min<std::size_t>(std::size_t(data[1]) * 4, size - 2);
  // The 'wave' atoms as the sound conversion hands them over: whole atoms, then a terminator.
  std::vector<UInt8> wave = quorvel::sound::TerminatedWaveAtoms(data + 2, waveSize);

  SoundComponentData in{0, format, channels, 16, 44100u << 16, 0, nullptr, 0};
  SoundComponentData out{0x80, k16BitBigEndianFormat, 2, 16, 22050u << 16, 0, nullptr, 0};
  SoundConverter sc = nullptr;
  OSErr err = SoundConverterOpen(&in, &out, &sc);
  Check(err, "open");
  if (err != noErr) return 0;
  Check(SoundConverterSetInfo(sc, siDecompressionParams, wave.data()), "wave");
  err = SoundConverterBeginConversion(sc);
  Check(err, "begin");
  if (err == noErr) {
    Feed feed{data + 2 + waveSize, size - 2 - waveSize, 0, 1 + (size % 5000), variable, {}, {}};
    std::vector<UInt8> buffer(8192 + 16, 0xA5);
    for (int calls = 0; calls < 100000; ++calls) {
      UInt32 bytes = 0, frames = 0, flags = 0;
      err = SoundConverterFillBuffer(sc, Fill, &feed, buffer.data(), 8192, &bytes, &frames, &flags);
      Check(err, "fill");
      if (bytes > 8192 || buffer[8192] != 0xA5) Broken("wrote past the buffer", 0);
      if (err != noErr || !(flags & kSoundConverterHasLeftOverData)) break;
    }
    UInt32 frames = 0, bytes = 0;
    SoundConverterEndConversion(sc, buffer.data(), &frames, &bytes);
  }
  SoundConverterClose(sc);

  // The same atoms as a sound description's extension.
  std::vector<UInt8> desc(36 + waveSize, 0);
  const auto descSize = static_cast<SInt32>(desc.size());
  std::memcpy(desc.data(), &descSize, 4);
  if (waveSize > 0) std::memcpy(desc.data() + 36, data + 2, waveSize);
  Handle h = nullptr;
  if (PtrToHand(desc.data(), &h, static_cast<long>(desc.size())) == noErr) {
    Handle ext = nullptr;
    Check(GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(h), &ext, FOUR_CHAR_CODE("esds")),
          "extension");
    if (ext) DisposeHandle(ext);
    DisposeHandle(h);
  }
  return 0;
}
