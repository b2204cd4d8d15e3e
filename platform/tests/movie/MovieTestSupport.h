// Shared pieces of the movie tests: synthetic image descriptions,
// sample plans for B-frame and variable-rate recordings, and a small JSON reader for the
// output of ffprobe and movdump.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "MovieReader.h"
#include "platform/ImageCompression.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"
#include "platform/testing/TestSupport.h"

namespace quorvel::movie::testing {

using quorvel::testing::FileBytes;
using quorvel::testing::FileContents;
using quorvel::testing::RunCommand;
using quorvel::testing::TempDir;

bool FileExists(const std::string& path);

// An 'avcC' payload of our own making: one SPS and one PPS of the given bytes.
std::vector<UInt8> MakeAvcConfig(UInt8 profile, UInt8 level);

// An image description handle for 'avc1' with 'avcC' and 'colr' ('nclc' 6/1/6) extensions;
// the fixed fields in native order as the compression side gives them.
using DescriptionPtr = HandlePtr<ImageDescription>;
DescriptionPtr MakeImageDescription(SInt16 width, SInt16 height, UInt8 profile = 100);

// One sample as the sink adds it.
struct PlannedSample {
  UInt32 size;
  UInt32 decodeDuration;
  UInt32 displayOffset;
  bool sync;
  bool droppable;
};

// Frames given by their display times and durations (display order) and a decode order;
// the plan follows an encoder: decode times are the display times in order, delayed so that
// no display offset is negative.
struct FramePlan {
  std::string name;
  std::vector<SInt64> displayTimes;
  std::vector<UInt32> displayDurations;
  std::vector<int> decodeOrder;  // display indexes in decode order; empty = display order
  std::vector<int> syncFrames;   // display indexes; empty = the first only
};
std::vector<PlannedSample> PlanSamples(const FramePlan& plan);
void PrintTo(const FramePlan& plan, std::ostream* os);  // test names, not bytes
// The four plans the recording tests share: constant rate, B-frames, variable rate, both.
std::vector<FramePlan> StandardPlans();

// What a plan must look like once recorded and finished, per sample in decode order.
struct ExpectedTimes {
  std::vector<SInt64> displayTimes;  // the host's display time of each sample
  std::vector<SInt64> decodeTimes;
  std::vector<UInt32> durations;  // the last one lengthened to the display end
  SInt64 delay = 0;               // first composition time: the edit's media time
  SInt64 displayDuration = 0;     // the edit's duration
};
ExpectedTimes Expect(const FramePlan& plan);

// Sample data: one length-prefixed NAL unit, an IDR slice for a sync sample and a non-IDR
// slice otherwise (readers that look into the stream agree with 'stss' then), filled with a
// pattern so that sizes and places can be checked.
std::vector<UInt8> SampleBytes(std::size_t index, std::size_t size, bool sync = true);

// Creates movie storage at path the way the library does (full path, Str255, FSSpec,
// data reference); flags default to replacing an existing file.
OSErr CreateStorageAt(const std::string& path, DataHandler* dh, Movie* movie,
                      long flags = createMovieFileDeleteCurFile);

// A movie with one video track and its media, recording into path or into a stream.
struct VideoMovie {
  DataHandler dh = nullptr;
  Movie movie = nullptr;
  Track track = nullptr;
  Media media = nullptr;
};
OSErr AddVideoTrack(VideoMovie* m, SInt16 width, SInt16 height);

// Records plan into the media (samples only; no edit); returns the first failure.
OSErr AddPlannedSamples(Media media, const std::vector<PlannedSample>& samples, ImageDescriptionHandle desc);
// The end of a recording as the library does it: end edits, extend, insert, add, close.
// frameRate non-zero: the media moves to that rate's time scale where its times allow.
OSErr FinishRecording(Movie movie, Media media, DataHandler dh, Fixed frameRate = 0);

// Reads a movie file with our reader.
OSErr ReadMovieFile(const std::string& path, MovieInfo* info);

// A small JSON value: enough for ffprobe and movdump output.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  const Json& operator[](const std::string& key) const;
  const Json& operator[](std::size_t index) const { return array.at(index); }
  bool Has(const std::string& key) const { return object.count(key) != 0; }
  // Numbers and numeric strings ("1234", as ffprobe writes some fields) as integers.
  long long Int() const;
};
bool ParseJson(const std::string& text, Json* value);

}  // namespace quorvel::movie::testing
