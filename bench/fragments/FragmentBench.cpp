// The cost of the fragmented recording layout and of syncing the file after every fragment:
// ten seconds of 1080p-sized H.264 samples (33 KB each, 30 a second, a key frame every
// second, so one fragment a second) written to a file in the current directory by
//   Plain       - write() of the same bytes, no atoms (the lower bound for any writer);
//   Fragmented  - the movie storage as the library records (fragments, then finishing);
//   SyncEach    - the same, syncing the file after every fragment.
// Each run finishes the movie (one sync there, as always). Compare the times of the three in
// one run; "sync_ms_per_fragment" is (SyncEach - Fragmented) / fragments.
//
//   fragment_bench [--benchmark_repetitions=N]   (run it in a directory on the disk to test)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FileByteStream.h"
#include "HandleRegistry.h"
#include "MovieModel.h"
#include "platform/ImageCompression.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"
#include "platform/testing/TestSupport.h"

namespace {

using namespace quorvel::movie;

constexpr int kFrames = 300;
constexpr std::size_t kFrameBytes = 33 * 1024;

// A folder of its own in the current directory, removed with the files in it at exit.
std::string Directory() {
  static const quorvel::testing::TempDir dir("fragment-bench", ".");
  return dir.path().empty() ? std::string(".") : dir.path();
}

// An 'avc1' description with a minimal 'avcC'; the bytes are never decoded here.
Handle Description() {
  const UInt8 avcc[] = {0, 0, 0, 22, 'a', 'v', 'c', 'C', 1, 100, 0, 31, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68};
  Handle h = NewHandleClear(sizeof(ImageDescription) + sizeof avcc);
  auto* d = reinterpret_cast<ImageDescription*>(*h);
  d->idSize = static_cast<SInt32>(sizeof(ImageDescription) + sizeof avcc);
  d->cType = kH264CodecType;
  d->width = 1920;
  d->height = 1080;
  d->hRes = 72 << 16;
  d->vRes = 72 << 16;
  d->frameCount = 1;
  d->depth = 24;
  d->clutID = -1;
  std::memcpy(*h + sizeof(ImageDescription), avcc, sizeof avcc);
  return h;
}

void Record(benchmark::State& state, bool syncEach) {
  const std::vector<UInt8> frame(kFrameBytes, 0x5A);
  Handle desc = Description();
  UInt32 fragments = 0;
  for (auto _ : state) {
    const std::string path = Directory() + "/movie.mov";
    unlink(path.c_str());
    std::unique_ptr<FileByteStream> file;
    if (FileByteStream::CreateNew(path, &file) != noErr) {
      state.SkipWithError("cannot create the file");
      break;
    }
    DataHandler dh = nullptr;
    Movie movie = nullptr;
    CreateMovieStorageOnStream(std::move(file), nullptr, &dh, &movie);
    MovieStorage& storage = *RecordOf(movie)->storage;
    storage.fragments().set_sync_each_fragment(syncEach);
    Track track = NewMovieTrack(movie, 1920 << 16, 1080 << 16, 0);
    Media media = NewTrackMedia(track, VideoMediaType, 1000, nullptr, 0);
    for (int i = 0; i < kFrames; ++i) {
      const MediaSampleFlags flags = i % 30 == 0 ? MediaSampleFlags(0) : MediaSampleFlags(mediaSampleNotSync);
      OSErr err = AddMediaSample2(media, frame.data(), frame.size(), i % 3 == 2 ? 34 : 33, 0,
                                  reinterpret_cast<SampleDescriptionHandle>(desc), 1, flags, nullptr);
      if (err != noErr) {
        state.SkipWithError(("adding a sample failed: " + std::to_string(err)).c_str());
        break;
      }
    }
    fragments = storage.fragments().fragments_written();
    InsertMediaIntoTrack(track, 0, 0, static_cast<TimeValue>(GetMediaDisplayDuration(media)), fixed1);
    if (AddMovieToStorage(movie, dh) != noErr) state.SkipWithError("storing the movie failed");
    CloseMovieStorage(dh);
    DisposeMovie(movie);
  }
  DisposeHandle(desc);
  state.counters["fragments"] = fragments + 1;  // the last one is written when finishing
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * kFrameBytes);
}

void Fragmented(benchmark::State& state) { Record(state, false); }
void SyncEach(benchmark::State& state) { Record(state, true); }

void Plain(benchmark::State& state) {
  const std::vector<UInt8> frame(kFrameBytes, 0x5A);
  for (auto _ : state) {
    const std::string path = Directory() + "/plain.bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < kFrames; ++i) {
      if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) state.SkipWithError("write");
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * kFrameBytes);
}

BENCHMARK(Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Fragmented)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SyncEach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
