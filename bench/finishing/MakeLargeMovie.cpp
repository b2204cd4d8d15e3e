// make_large_movie OUT.mov MEGABYTES: writes a finished movie of about that size the way a
// recording is laid out (sample data first, header last): a video track of 30 frames a
// second, each frame a sample of pseudo-random bytes (no decoder is involved in flattening),
// and a 44.1 kHz stereo PCM sound track added in 1/30 s pieces between the frames.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MovieTestSupport.h"
#include "platform/MacMemory.h"

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_large_movie OUT.mov MEGABYTES\n");
    return 2;
  }
  const double megabytes = std::atof(argv[2]);
  constexpr std::size_t kFrameBytes = 400000;  // about 96 Mbit/s of video
  constexpr std::size_t kSoundFrames = 1470;   // 1/30 s at 44.1 kHz
  const auto frames = static_cast<long>(megabytes * 1e6 / (kFrameBytes + kSoundFrames * 4));

  VideoMovie m;
  if (CreateStorageAt(argv[1], &m.dh, &m.movie) != noErr || AddVideoTrack(&m, 1280, 720) != noErr) return 1;
  Track soundTrack = NewMovieTrack(m.movie, 0, 0, 0x100);
  Media sound = NewTrackMedia(soundTrack, SoundMediaType, 44100, nullptr, 0);
  struct {
    SInt32 descSize = 36;
    OSType format = FOUR_CHAR_CODE("sowt");
    SInt32 reserved1 = 0;
    SInt16 reserved2 = 0;
    SInt16 dataRefIndex = 1;
    SInt16 version = 0, revision = 0;
    SInt32 vendor = 0;
    SInt16 channels = 2, sampleSize = 16, compressionId = 0, packetSize = 0;
    UInt32 sampleRate = 44100u << 16;
  } soundDescription;
  auto* soundHandle = reinterpret_cast<SampleDescriptionHandle>(NewHandle(sizeof soundDescription));
  std::memcpy(*soundHandle, &soundDescription, sizeof soundDescription);
  DescriptionPtr video = MakeImageDescription(1280, 720);

  std::vector<UInt8> frame(kFrameBytes);
  std::vector<UInt8> pcm(kSoundFrames * 4);
  UInt32 state = 12345;
  for (long i = 0; i < frames; ++i) {
    for (std::size_t k = 0; k < frame.size(); k += 4) {
      state = state * 1664525u + 1013904223u;
      std::memcpy(&frame[k], &state, 4);
    }
    const MediaSampleFlags flags = i % 30 == 0 ? MediaSampleFlags(0) : MediaSampleFlags(mediaSampleNotSync);
    if (AddMediaSample2(m.media, frame.data(), frame.size(), 33, 0,
                        reinterpret_cast<SampleDescriptionHandle>(video.get()), 1, flags, nullptr) != noErr) {
      return 1;
    }
  }
  for (long i = 0; i < frames; ++i) {
    if (AddMediaSample2(sound, pcm.data(), pcm.size(), 1, 0, soundHandle, kSoundFrames, 0, nullptr) != noErr) return 1;
  }
  InsertMediaIntoTrack(soundTrack, 0, 0, static_cast<TimeValue>(GetMediaDisplayDuration(sound)), fixed1);
  DisposeHandle(reinterpret_cast<Handle>(soundHandle));
  return FinishRecording(m.movie, m.media, m.dh) == noErr ? 0 : 1;
}
