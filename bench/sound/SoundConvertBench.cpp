// Converts an MP3 file to AAC with the Sound Converter the way the sound conversion does:
// source runs of one second of four-byte samples per channel plus 1000 frames, one output
// buffer of max('cmxp', the converter's buffer size), one packet per call. The packets are
// written to the output file one after the other (no container).
//   sound_convert_bench IN.mp3 OUT.aacraw [BITRATE]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/Sound.h"
#include "sound/SoundConverterCookies.h"

namespace {

struct Source {
  std::FILE* file = nullptr;
  std::vector<UInt8> buffer;
  ExtendedSoundComponentData data{};
};

Boolean Fill(SoundComponentData** data, void* refCon) {
  auto* s = static_cast<Source*>(refCon);
  *data = &s->data.desc;
  const std::size_t got = std::fread(s->buffer.data(), 1, s->buffer.size(), s->file);
  if (got == 0) return false;
  s->data.desc.flags = kExtendedSoundData;
  s->data.desc.buffer = s->buffer.data();
  s->data.desc.sampleCount = 0;
  s->data.recordSize = sizeof(ExtendedSoundComponentData);
  s->data.extendedFlags = kExtendedSoundBufferSizeValid | kExtendedSoundCommonFrameSizeValid;
  s->data.bufferSize = static_cast<SInt32>(got);
  s->data.commonFrameSize = 418;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IN.mp3 OUT [BITRATE]\n", argv[0]);
    return 2;
  }
  const UInt32 bitRate = argc > 3 ? static_cast<UInt32>(std::atoi(argv[3])) : 128000;
  Source source;
  source.file = std::fopen(argv[1], "rb");
  std::FILE* out = std::fopen(argv[2], "wb");
  if (source.file == nullptr || out == nullptr) return 1;
  SoundComponentData in{0, kMP3Format, 2, 16, 44100u << 16, 0, nullptr, 0};
  SoundComponentData outFormat{0x80, kMPEG4AudioFormat, 2, 16, 44100u << 16, 0, nullptr, 0};
  SoundConverter sc = nullptr;
  if (SoundConverterOpen(&in, &outFormat, &sc) != noErr) return 1;
  std::vector<UInt8> cookie = quorvel::sound::AacWaveAtoms(44100, 2, bitRate);
  SoundConverterSetInfo(sc, siClientAcceptsVBR, reinterpret_cast<void*>(1));
  if (SoundConverterSetInfo(sc, siCompressionParams, cookie.data()) != noErr) return 1;
  if (SoundConverterBeginConversion(sc) != noErr) return 1;
  source.buffer.resize((44100 + 1000) * 2 * 4);
  UInt32 maxPacket = 0, bufferSize = 0;
  SoundConverterGetInfo(sc, siCompressionMaxPacketSize, &maxPacket);
  SoundConverterGetBufferSizes(sc, 65536, nullptr, nullptr, &bufferSize);
  if (bufferSize < maxPacket) bufferSize = maxPacket;
  std::vector<UInt8> buffer(bufferSize);
  UInt64 packets = 0;
  for (bool done = false; !done;) {
    UInt32 bytes = 0, frames = 0, flags = 0;
    if (SoundConverterFillBuffer(sc, Fill, &source, buffer.data(), bufferSize, &bytes, &frames, &flags) != noErr) {
      return 1;
    }
    done = !(flags & kSoundConverterHasLeftOverData);
    if (bytes > 0) {
      std::fwrite(buffer.data(), 1, bytes, out);
      packets += frames;
    }
  }
  UInt32 frames = 0, bytes = 0;
  SoundConverterEndConversion(sc, buffer.data(), &frames, &bytes);
  SoundConverterClose(sc);
  std::fclose(source.file);
  std::fclose(out);
  std::printf("%llu packets\n", static_cast<unsigned long long>(packets));
  return 0;
}
