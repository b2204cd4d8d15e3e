// Fuzz target of a movie file opened and copied: any bytes opened as a movie (or a sound
// file), then every sound and video track copied into a movie being recorded in memory and
// that movie's header built, and the first runs of every media read back with GetMediaSample,
// must end with one of the media layer's result codes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "MovieFileTable.h"
#include "StartState.h"
#include "platform/MovieFiles.h"
#include "platform/Movies.h"

namespace {

using namespace quorvel::movie;

void Check(OSErr err, const char* call) {
  if (std::strcmp(GetStatusName(err), "unknown") == 0) {
    std::fprintf(stderr, "%s gave a result outside the error set: %d\n", call, err);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::core::SetMediaLayerStarted(true);
  int fd = memfd_create("movie", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  Movie source = nullptr;
  OSErr err = MovieOfFile("/proc/self/fd/" + std::to_string(fd), &source);
  close(fd);
  Check(err, "MovieOfFile");
  if (err != noErr) return 0;

  DataHandler dh = nullptr;
  Movie copy = nullptr;
  CreateMovieStorageOnStream(std::make_unique<MemoryByteStream>(), nullptr, &dh, &copy);
  for (long i = 1; i <= GetMovieTrackCount(source); ++i) {
    Track track = GetMovieIndTrack(source, i);
    Media media = GetTrackMedia(track);
    OSType type = 0;
    GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    if (type != SoundMediaType && type != VideoMediaType) continue;
    Handle description = NewHandle(0);
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(description));
    Check(GetMoviesError(), "GetMediaSampleDescription");
    DisposeHandle(description);
    TrackTimeToMediaTime(0, track);
    Handle samples = NewHandle(0);
    TimeValue at = 0;
    for (int read = 0; read < 16 && at < GetMediaDuration(media); ++read) {
      long bytes = 0, count = 0;
      TimeValue sampleTime = 0, duration = 0;
      err = GetMediaSample(media, samples, 1 << 16, &bytes, at, &sampleTime, &duration, nullptr, nullptr, 0, &count,
                           nullptr);
      Check(err, "GetMediaSample");
      if (err != noErr || count <= 0 || duration <= 0) break;
      const SInt64 next = SInt64(sampleTime) + SInt64(duration) * count;
      if (next <= at || next > INT32_MAX) break;
      at = static_cast<TimeValue>(next);
    }
    DisposeHandle(samples);
    Track into = NewMovieTrack(copy, 0, 0, GetTrackVolume(track));
    Media intoMedia = NewTrackMedia(into, type, GetMediaTimeScale(media), nullptr, 0);
    if (!intoMedia) continue;
    Check(InsertTrackSegment(track, into, 0, GetTrackDuration(track), 0), "InsertTrackSegment");
  }
  Check(AddMovieToStorage(copy, dh), "AddMovieToStorage");
  CloseMovieStorage(dh);
  DisposeMovie(copy);
  DisposeMovie(source);
  return 0;
}
