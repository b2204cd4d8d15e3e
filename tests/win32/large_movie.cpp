// A movie of more than 4 GiB written under Windows through the movie layer and its Win32
// file calls: 68 samples of 64 MiB (one buffer, each sample marked with its number at its
// start), so that the last chunks start past 4 GiB and the track takes 'co64'. Our reader
// reads it back: 'co64', every sample's size and place, and at each place, read with the
// Win32 calls, the mark of that sample. Prints "size,offset" of every sample, as ffprobe
// lists packets, for large_movie_test.sh to compare with what the Linux ffprobe finds.
//   large_movie.exe PATH
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MovieTestSupport.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

constexpr std::size_t kSampleBytes = std::size_t(64) << 20;
constexpr int kSamples = 68;
constexpr UInt64 k4GiB = UInt64(1) << 32;
// The mark follows the length prefix and the slice's first two bytes.
constexpr std::size_t kMarkAt = 6;

void Mark(std::vector<UInt8>& data, int sample) {
  std::snprintf(reinterpret_cast<char*>(&data[kMarkAt]), 12, "QV%08d", sample);
}

int Fail(const char* what) {
  std::fprintf(stderr, "large_movie: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: large_movie.exe PATH");
  const std::string path = argv[1];
  VideoMovie m;
  if (CreateStorageAt(path, &m.dh, &m.movie) != noErr || AddVideoTrack(&m, 64, 48) != noErr) {
    return Fail("cannot create the movie");
  }
  DescriptionPtr description = MakeImageDescription(64, 48);
  std::vector<UInt8> data = SampleBytes(0, kSampleBytes);
  for (int i = 0; i < kSamples; ++i) {
    Mark(data, i);
    if (AddMediaSample2(m.media, data.data(), data.size(), 40, 0,
                        reinterpret_cast<SampleDescriptionHandle>(description.get()), 1, 0, nullptr) != noErr) {
      return Fail("a sample was refused");
    }
  }
  if (FinishRecording(m.movie, m.media, m.dh) != noErr) return Fail("the movie could not be finished");
  DisposeMovie(m.movie);

  MovieInfo info;
  if (ReadMovieFile(path, &info) != noErr || info.tracks.size() != 1) return Fail("our reader cannot read it");
  const TrackInfo& track = info.tracks[0];
  if (!track.wideChunkOffsets) return Fail("no 'co64' table");
  if (track.samples.size() != std::size_t(kSamples)) return Fail("not every sample is in the tables");
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("cannot open it again");
  int past4GiB = 0;
  UInt64 next = 0;
  for (int i = 0; i < kSamples; ++i) {
    const SampleInfo& sample = track.samples[std::size_t(i)];
    if (sample.size != kSampleBytes || sample.offset < next) return Fail("a sample's size or place is wrong");
    next = sample.offset + sample.size;
    if (sample.offset >= k4GiB) ++past4GiB;
    Mark(data, i);
    UInt8 found[16] = {};
    OVERLAPPED at{};
    at.Offset = DWORD(sample.offset);
    at.OffsetHigh = DWORD(sample.offset >> 32);
    DWORD got = 0;
    if (!ReadFile(file, found, sizeof found, &got, &at) || got != sizeof found ||
        std::memcmp(found, data.data(), sizeof found) != 0) {
      std::fprintf(stderr, "large_movie: sample %d: not its bytes at %llu\n", i,
                   static_cast<unsigned long long>(sample.offset));
      CloseHandle(file);
      return 1;
    }
    std::printf("%u,%llu\n", sample.size, static_cast<unsigned long long>(sample.offset));
  }
  CloseHandle(file);
  if (past4GiB < 2) return Fail("fewer than two samples past 4 GiB");
  return 0;
}
