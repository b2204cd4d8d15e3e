// Fuzz target of the sound import: any bytes give one of the media layer's result codes, and an
// imported sound keeps the promises ImportedSound makes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sound/ImportInternal.h"

namespace {

using namespace quorvel::sound;

// Puts the input in an in-memory file, imports it through its /proc path and checks the outcome.
// On success CheckImported compares the description, packets and playable range with each other
// and with the data file; on failure the result must hold no packets and no open file. Either kind
// of violation aborts through Broken.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "sound import broke a promise: %s\n", what);
  std::abort();
}

UInt32 Be32(const UInt8* p) { return (UInt32(p[0]) << 24) | (UInt32(p[1]) << 16) | (UInt32(p[2]) << 8) | p[3]; }

void CheckImported(const ImportedSound& s) {
  // The description is big-endian, with its own total size first and the format at offset 4.
  if (s.description.size() < 36 || Be32(s.description.data()) != s.description.size()) Broken("description size");
  if (Be32(s.description.data() + 4) != s.format) Broken("description format");
  if (s.sampleRate == 0 || s.channels == 0) Broken("rate or channels 0");
  if (s.packets.empty()) Broken("sound without packets");
  UInt64 size = 0;
  if (!s.dataFile.IsOpen() || !s.dataFile.Size(&size).ok()) Broken("no data file");
  SInt64 total = 0;
  for (const ImportedPacket& p : s.packets) {
    if (p.size == 0 || p.duration == 0) Broken("empty packet");
    // The first test keeps size - p.offset from wrapping.
    if (p.offset > size || p.size > size - p.offset) Broken("packet outside the data file");
    if (s.constantFramesPerPacket && p.duration != s.packets[0].duration) Broken("packet durations differ");
    total += p.duration;
  }
  // With 3 packets of 1000 frames, a start of 500 allows at most 2500 playable frames.
  if (s.mediaStart < 0 || s.playableDuration < 0 || s.mediaStart + s.playableDuration > total) {
    Broken("playable range outside the packets");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("sound", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop continues from done.
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ImportOptions options;
  options.maxDecodedBytes = 64 << 20;
  ImportedSound sound;
  const OSErr err = ImportSoundFileWith(path.c_str(), options, &sound);
  // The path names this descriptor, so it must stay open until the import returns.
  close(fd);
  if (std::string(GetStatusName(err)) == "unknown") Broken("result outside the error set");
  if (err == noErr) {
    CheckImported(sound);
  } else if (!sound.packets.empty() || sound.dataFile.IsOpen()) {
    Broken("a failed import left a result");
  }
  return 0;
}
