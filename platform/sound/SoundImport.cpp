// Placeholder until the libavformat importer lands: every file is refused as holding no sound.
#include "SoundImport.h"

#include <unistd.h>

#include <utility>

namespace quorvel::sound {

ImportedSound::~ImportedSound() {
  if (dataFd >= 0) close(dataFd);
}

ImportedSound::ImportedSound(ImportedSound&& other) noexcept { *this = std::move(other); }

ImportedSound& ImportedSound::operator=(ImportedSound&& other) noexcept {
  if (this != &other) {
    if (dataFd >= 0) close(dataFd);
    description = std::move(other.description);
    format = other.format;
    sampleRate = other.sampleRate;
    channels = other.channels;
    packets = std::move(other.packets);
    constantFramesPerPacket = other.constantFramesPerPacket;
    mediaStart = other.mediaStart;
    playableDuration = other.playableDuration;
    dataFd = std::exchange(other.dataFd, -1);
    dataIsDecoded = other.dataIsDecoded;
    codecName = std::move(other.codecName);
  }
  return *this;
}

OSErr ImportSoundFile(const char* path, ImportedSound* out) {
  if (path == nullptr || out == nullptr) return paramErr;
  return noMovieFound;
}

}  // namespace quorvel::sound
