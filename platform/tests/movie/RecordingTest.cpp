// Recording synthetic samples into a movie file and reading the file back with our reader:
// layout, tables, descriptions, times and the bytes of every sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "MovieModel.h"
#include "MovieTestSupport.h"
#include "platform/MacMemory.h"
#include "platform/Sound.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

std::vector<OSType> TopLevelTypes(const MovieInfo& info) {
  std::vector<OSType> types;
  for (const AtomNode& atom : info.atoms) types.push_back(atom.type);
  return types;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("recording.mov");
    ASSERT_EQ(CreateStorageAt(path_, &m_.dh, &m_.movie), noErr);
    ASSERT_EQ(AddVideoTrack(&m_, 320, 240), noErr);
  }
  void TearDown() override {
    if (finished_) return;
    DisposeMovie(m_.movie);  // refused quietly when a test already disposed of it
    CloseMovieStorage(m_.dh);
  }
  void Finish() {
    finished_ = true;
    ASSERT_EQ(FinishRecording(m_.movie, m_.media, m_.dh), noErr);
  }
  MovieInfo Read() {
    MovieInfo info;
    EXPECT_EQ(ReadMovieFile(path_, &info), noErr);
    return info;
  }

  TempDir dir_;
  std::string path_;
  VideoMovie m_;
  bool finished_ = false;
  DescriptionPtr desc_ = MakeImageDescription(320, 240);
};

class RecordingPlanTest : public RecordingTest, public ::testing::WithParamInterface<FramePlan> {};

TEST_P(RecordingPlanTest, ReadsBackAsRecorded) {
  const FramePlan& plan = GetParam();
  const std::vector<PlannedSample> samples = PlanSamples(plan);
  const ExpectedTimes expected = Expect(plan);
  ASSERT_EQ(AddPlannedSamples(m_.media, samples, desc_.get()), noErr);
  EXPECT_EQ(GetMediaSampleCount(m_.media), static_cast<long>(samples.size()));
  EXPECT_EQ(GetMediaDisplayDuration(m_.media), expected.displayDuration);
  Finish();

  MovieInfo info = Read();
  EXPECT_EQ(info.majorBrand, FOUR_CHAR_CODE("qt  "));
  EXPECT_EQ(TopLevelTypes(info), (std::vector<OSType>{FOUR_CHAR_CODE("ftyp"), FOUR_CHAR_CODE("wide"),
                                                      FOUR_CHAR_CODE("mdat"), FOUR_CHAR_CODE("moov")}));
  EXPECT_EQ(info.timeScale, 1000u);
  EXPECT_EQ(info.duration, static_cast<UInt64>(expected.displayDuration));
  ASSERT_EQ(info.tracks.size(), 1u);
  const TrackInfo& t = info.tracks[0];
  EXPECT_EQ(t.trackId, 1u);
  EXPECT_EQ(info.nextTrackId, 2u);
  EXPECT_EQ(t.width, 320 << 16);
  EXPECT_EQ(t.height, 240 << 16);
  EXPECT_EQ(t.volume, 0);
  EXPECT_EQ(t.mediaType, VideoMediaType);
  EXPECT_EQ(t.handlerComponent, FOUR_CHAR_CODE("mhlr"));
  EXPECT_EQ(t.mediaTimeScale, 1000u);
  EXPECT_TRUE(t.selfContained);

  // One edit shows the first displayed frame at movie time 0, to the end of the last one.
  ASSERT_EQ(t.edits.size(), 1u);
  EXPECT_EQ(t.edits[0].mediaTime, expected.delay);
  EXPECT_EQ(t.edits[0].trackDuration, static_cast<UInt64>(expected.displayDuration));
  EXPECT_EQ(t.edits[0].rate, fixed1);
  EXPECT_EQ(t.duration, static_cast<UInt64>(expected.displayDuration));

  ASSERT_EQ(t.samples.size(), samples.size());
  const std::vector<UInt8> file = FileBytes(path_);
  bool anyOffset = false;
  bool allSync = true;
  UInt64 decodeEnd = 0;
  for (std::size_t j = 0; j < samples.size(); ++j) {
    const SampleInfo& s = t.samples[j];
    SCOPED_TRACE(j);
    EXPECT_EQ(s.size, samples[j].size);
    EXPECT_EQ(s.decodeTime, static_cast<UInt64>(expected.decodeTimes[j]));
    EXPECT_EQ(s.duration, expected.durations[j]);
    // The host's display time, as a player computes it through the edit.
    EXPECT_EQ(static_cast<SInt64>(s.decodeTime) + s.compositionOffset - t.edits[0].mediaTime, expected.displayTimes[j]);
    EXPECT_EQ(s.sync, samples[j].sync);
    EXPECT_EQ(s.descriptionIndex, 1u);
    ASSERT_LE(s.offset + s.size, file.size());
    std::vector<UInt8> bytes = SampleBytes(j, s.size, samples[j].sync);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(s.offset)));
    anyOffset = anyOffset || s.compositionOffset != 0;
    allSync = allSync && s.sync;
    decodeEnd += s.duration;
  }
  EXPECT_EQ(t.mediaDuration, decodeEnd);
  EXPECT_EQ(t.hasCompositionOffsets, anyOffset);
  EXPECT_EQ(t.compositionOffsetVersion, 0);
  EXPECT_EQ(t.hasSyncTable, !allSync);
  const bool anyDroppable = std::any_of(samples.begin(), samples.end(), [](auto& s) { return s.droppable; });
  ASSERT_EQ(t.dependencies.size(), anyDroppable ? samples.size() : 0u);
  for (std::size_t j = 0; j < t.dependencies.size(); ++j) {
    EXPECT_EQ((t.dependencies[j] >> 2) & 3, samples[j].droppable ? 2 : 0) << j;
    EXPECT_EQ((t.dependencies[j] >> 4) & 3, samples[j].sync ? 2 : 1) << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, RecordingPlanTest, ::testing::ValuesIn(StandardPlans()),
                         [](const auto& tpi) { return tpi.param.name; });

TEST_F(RecordingTest, DescriptionIsWrittenBigEndianWithItsExtensions) {
  ASSERT_EQ(AddPlannedSamples(m_.media, PlanSamples(StandardPlans()[0]), desc_.get()), noErr);
  Finish();
  MovieInfo info = Read();
  ASSERT_EQ(info.tracks.size(), 1u);
  ASSERT_EQ(info.tracks[0].descriptions.size(), 1u);
  const SampleDescriptionInfo& d = info.tracks[0].descriptions[0];
  EXPECT_EQ(d.format, kH264CodecType);
  EXPECT_EQ(d.dataRefIndex, 1);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  EXPECT_EQ(d.depth, 24);
  EXPECT_EQ(d.colorTableId, -1);
  EXPECT_EQ(d.compressorName, "H.264");
  const UInt8* entry = d.entry.data();
  EXPECT_EQ(LoadU32(entry), static_cast<UInt32>((**desc_).idSize));
  EXPECT_EQ(LoadU32(entry + 36), 72u << 16) << "horizontal resolution";
  EXPECT_EQ(LoadU16(entry + 48), 1) << "frame count";
  ASSERT_EQ(d.extensions.size(), 2u);
  EXPECT_EQ(d.extensions[0].type, FOUR_CHAR_CODE("avcC"));
  EXPECT_EQ(d.extensions[0].payload, MakeAvcConfig(100, 31));
  EXPECT_EQ(d.extensions[1].type, FOUR_CHAR_CODE("colr"));
  EXPECT_EQ(d.extensions[1].payload, (std::vector<UInt8>{'n', 'c', 'l', 'c', 0, 6, 0, 1, 0, 6}));
  ASSERT_TRUE(d.hasAvcConfig);
  EXPECT_EQ(d.avc.profile, 100);
  EXPECT_EQ(d.avc.nalLengthSize, 4);
  EXPECT_EQ(d.avc.sps.size(), 1u);
  EXPECT_EQ(d.avc.pps.size(), 1u);
}

// The description is copied at the first sample; a later one adds an entry only when it
// differs from every entry so far, and samples point at their own entry.
TEST_F(RecordingTest, DescriptionEntriesFollowChanges) {
  DescriptionPtr other = MakeImageDescription(320, 240, 77);
  DescriptionPtr sameAsFirst = MakeImageDescription(320, 240);
  const std::vector<ImageDescriptionHandle> perSample = {desc_.get(), sameAsFirst.get(), other.get(),
                                                         other.get(), desc_.get(),       nullptr};
  std::vector<UInt8> data(100, 7);
  for (ImageDescriptionHandle d : perSample) {
    ASSERT_EQ(AddMediaSample2(m_.media, data.data(), data.size(), 40, 0, reinterpret_cast<SampleDescriptionHandle>(d),
                              1, 0, nullptr),
              noErr);
  }
  // A description changed in place after the first sample does not change what was copied.
  (**desc_).width = 1;
  Finish();
  MovieInfo info = Read();
  const TrackInfo& t = info.tracks.at(0);
  ASSERT_EQ(t.descriptions.size(), 2u);
  EXPECT_EQ(t.descriptions[0].width, 320);
  EXPECT_EQ(t.descriptions[1].avc.profile, 77);
  std::vector<UInt32> indexes;
  for (const SampleInfo& s : t.samples) indexes.push_back(s.descriptionIndex);
  EXPECT_EQ(indexes, (std::vector<UInt32>{1, 1, 2, 2, 1, 1}));
}

// Several equal samples in one call (as sound adds them): one constant size in 'stsz', one
// run in 'stts', decode times in order.
TEST_F(RecordingTest, SeveralSamplesInOneCall) {
  std::vector<UInt8> data(4 * 250);
  TimeValue64 decodeTime = -1;
  ASSERT_EQ(AddMediaSample2(m_.media, data.data(), data.size(), 40, 0,
                            reinterpret_cast<SampleDescriptionHandle>(desc_.get()), 4, 0, &decodeTime),
            noErr);
  EXPECT_EQ(decodeTime, 0);
  ASSERT_EQ(AddMediaSample2(m_.media, data.data(), 250, 40, 0, nullptr, 1, 0, &decodeTime), noErr);
  EXPECT_EQ(decodeTime, 160);
  EXPECT_EQ(GetMediaDecodeDuration(m_.media), 200);
  Finish();
  MovieInfo info = Read();
  const TrackInfo& t = info.tracks.at(0);
  EXPECT_EQ(t.constantSampleSize, 250u);
  ASSERT_EQ(t.samples.size(), 5u);
  EXPECT_EQ(t.chunkCount, 1u) << "contiguous samples share a chunk";
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(t.samples[i].offset, t.samples[0].offset + 250 * i);
}

TEST_F(RecordingTest, ExtendingReachesTheDisplayEndOnce) {
  // I P B decode order: P is shown last, after the B decoded after it; the B's decode
  // duration stops short of the display end.
  std::vector<UInt8> data(10);
  auto add = [&](TimeValue64 duration, TimeValue64 offset, MediaSampleFlags flags) {
    return AddMediaSample2(m_.media, data.data(), data.size(), duration, offset,
                           reinterpret_cast<SampleDescriptionHandle>(desc_.get()), 1, flags, nullptr);
  };
  ASSERT_EQ(add(40, 40, 0), noErr);
  ASSERT_EQ(add(40, 80, mediaSampleNotSync), noErr);
  ASSERT_EQ(add(10, 0, mediaSampleNotSync | mediaSampleDroppable), noErr);
  EXPECT_EQ(GetMediaDecodeDuration(m_.media), 90);
  EXPECT_EQ(GetMediaDisplayStartTime(m_.media), 0);
  EXPECT_EQ(GetMediaDisplayEndTime(m_.media), 120);  // composition 40 .. 160
  Boolean changed = false;
  ASSERT_EQ(ExtendMediaDecodeDurationToDisplayEndTime(m_.media, &changed), noErr);
  EXPECT_TRUE(changed);
  // The decode time line ends where the display time line does, not at the composition end.
  EXPECT_EQ(GetMediaDecodeDuration(m_.media), 120);
  EXPECT_EQ(GetMediaDisplayDuration(m_.media), 120);
  ASSERT_EQ(ExtendMediaDecodeDurationToDisplayEndTime(m_.media, &changed), noErr);
  EXPECT_FALSE(changed);
  EXPECT_EQ(GetMediaDecodeDuration(m_.media), 120);
}

// Host display times (ms) recorded as x264 lays them out with one B-frame between
// references (reorder depth 1): decode times are the display times delayed by one frame,
// the first of them extrapolated below zero, and the last sample lasts its own duration.
struct RateCase {
  const char* name;
  Fixed rate;
  std::vector<SInt64> times;  // display times, the last one the display end
  TimeScale scale;            // the media's time scale afterwards
  UInt32 unit;                // a frame's duration there (0: not constant)
};

std::vector<SInt64> Steady(double fps, int frames, int skipped = -1) {
  std::vector<SInt64> t;
  for (int k = 0; k <= frames; ++k) {
    if (k != skipped) t.push_back(std::llround(k * 1000 / fps));
  }
  return t;
}

TEST_F(RecordingTest, StepsOnTheRateGridTakeTheRatesTimeScale) {
  std::vector<SInt64> jitter = Steady(60, 12);
  for (std::size_t k = 1; k + 1 < jitter.size(); ++k) jitter[k] += (k % 2 == 0 ? 3 : -3);
  const RateCase cases[] = {
      {"60", 60 << 16, Steady(60, 12), 600, 10},
      {"29.97", static_cast<Fixed>(29.97 * 65536 + 0.5), Steady(30000.0 / 1001, 12), 30000, 1001},
      {"23.976", static_cast<Fixed>(23.976 * 65536 + 0.5), Steady(24000.0 / 1001, 12), 24000, 1001},
      {"60 with a slot skipped", 60 << 16, Steady(60, 12, 5), 600, 0},
      {"7", 7 << 16, Steady(7, 12), 7, 1},
      {"60 jittered by 3 ms", 60 << 16, jitter, 1000, 0},
      {"25, which thousandths hold", 25 << 16, Steady(25, 12), 1000, 40},
      {"no rate", 0, Steady(60, 12), 1000, 0},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("rate.mov");
    VideoMovie m;
    ASSERT_EQ(CreateStorageAt(path, &m.dh, &m.movie), noErr);
    ASSERT_EQ(AddVideoTrack(&m, 320, 240), noErr);
    const std::size_t n = c.times.size() - 1;
    // Decode order I0 P2 B1 P4 B3 ...: references first.
    std::vector<std::size_t> order{0};
    for (std::size_t k = 2; k < n; k += 2) {
      order.push_back(k);
      order.push_back(k - 1);
    }
    if (order.size() < n) order.push_back(n - 1);
    const SInt64 delay = c.times[1] - c.times[0];
    std::vector<SInt64> decode;  // x264's decode stamps: display times delayed by one frame
    for (std::size_t i = 0; i < n; ++i) decode.push_back(i == 0 ? -delay : c.times[i - 1]);
    std::vector<UInt8> data(16);
    for (std::size_t i = 0; i < n; ++i) {
      const SInt64 d = decode[i] + delay;
      const SInt64 duration = i + 1 < n ? decode[i + 1] - decode[i] : c.times[order[i] + 1] - c.times[order[i]];
      const SInt64 offset = c.times[order[i]] + delay - d;
      ASSERT_EQ(AddMediaSample2(m.media, data.data(), data.size(), duration, offset,
                                reinterpret_cast<SampleDescriptionHandle>(desc_.get()), 1,
                                i == 0 ? MediaSampleFlags{0} : MediaSampleFlags{mediaSampleNotSync}, nullptr),
                noErr);
    }
    ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh, c.rate), noErr);
    MovieInfo info;
    ASSERT_EQ(ReadMovieFile(path, &info), noErr);
    const TrackInfo& t = info.tracks.at(0);
    EXPECT_EQ(t.mediaTimeScale, static_cast<UInt32>(c.scale));
    // The movie keeps its thousandths: the edit lasts the host's display duration.
    ASSERT_EQ(t.edits.size(), 1u);
    EXPECT_NEAR(static_cast<double>(t.edits[0].trackDuration), static_cast<double>(c.times.back() - c.times[0]), 1);
    ASSERT_EQ(t.samples.size(), n);
    UInt64 decodeEnd = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const SampleInfo& s = t.samples[i];
      if (c.unit != 0) {
        EXPECT_EQ(s.duration, c.unit) << i;
      }
      if (i > 0) {
        EXPECT_GT(s.decodeTime, t.samples[i - 1].decodeTime) << i;
      }
      // Shown at the host's time, to within the millisecond the host rounded it to.
      const double shown = (static_cast<double>(s.decodeTime) + s.compositionOffset - t.edits[0].mediaTime) * 1000 /
                           static_cast<double>(c.scale);
      EXPECT_NEAR(shown, static_cast<double>(c.times[order[i]] - c.times[0]), 1.0) << i;
      decodeEnd += s.duration;
    }
    // The media lasts as long as the edit shows it (in thousandths, the reorder delay at the
    // start and the last frame's interval may differ by the jitter).
    EXPECT_EQ(t.mediaDuration, decodeEnd);
    EXPECT_NEAR(static_cast<double>(decodeEnd) * 1000 / c.scale, static_cast<double>(c.times.back() - c.times[0]),
                c.scale == 1000 ? 6 : 1);
  }
}

struct RefusedSample {
  const char* name;
  ByteCount size;
  TimeValue64 duration;
  TimeValue64 displayOffset;
  ItemCount count;
  bool badDescription;
  OSErr expected;
};

class RefusedSampleTest : public RecordingTest, public ::testing::WithParamInterface<RefusedSample> {};

// A refused sample leaves the media and the file as they were.
TEST_P(RefusedSampleTest, ChangesNothing) {
  const RefusedSample& c = GetParam();
  std::vector<UInt8> data(64, 1);
  ASSERT_EQ(AddMediaSample2(m_.media, data.data(), 16, 40, 0, reinterpret_cast<SampleDescriptionHandle>(desc_.get()), 1,
                            0, nullptr),
            noErr);
  DescriptionPtr bad = MakeImageDescription(320, 240);
  if (c.badDescription) (**bad).idSize = 60;
  EXPECT_EQ(AddMediaSample2(m_.media, data.data(), c.size, c.duration, c.displayOffset,
                            reinterpret_cast<SampleDescriptionHandle>(bad.get()), c.count, 0, nullptr),
            c.expected);
  EXPECT_EQ(GetMoviesError(), c.expected);
  EXPECT_EQ(GetMediaSampleCount(m_.media), 1);
  Finish();
  MovieInfo info = Read();
  const TrackInfo& t = info.tracks.at(0);
  ASSERT_EQ(t.samples.size(), 1u);
  EXPECT_EQ(t.descriptions.size(), 1u);
  // The file is the one the accepted sample alone makes.
  std::vector<UInt8> alone;
  {
    TempDir other;
    VideoMovie m;
    ASSERT_EQ(CreateStorageAt(other.File("alone.mov"), &m.dh, &m.movie), noErr);
    ASSERT_EQ(AddVideoTrack(&m, 320, 240), noErr);
    ASSERT_EQ(AddMediaSample2(m.media, data.data(), 16, 40, 0, reinterpret_cast<SampleDescriptionHandle>(desc_.get()),
                              1, 0, nullptr),
              noErr);
    ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);
    alone = FileBytes(other.File("alone.mov"));
  }
  EXPECT_EQ(FileBytes(path_).size(), alone.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSampleTest,
                         ::testing::Values(RefusedSample{"NoSamples", 16, 40, 0, 0, false, paramErr},
                                           RefusedSample{"SizeNotDivisible", 15, 40, 0, 2, false, paramErr},
                                           RefusedSample{"NegativeDuration", 16, -1, 0, 1, false, invalidDuration},
                                           RefusedSample{"DurationPast32Bits", 16, 1LL << 32, 0, 1, false,
                                                         invalidDuration},
                                           RefusedSample{"NegativeDisplayOffset", 16, 40, -40, 1, false, paramErr},
                                           RefusedSample{"ShortDescription", 16, 40, 0, 1, true, badImageDescription}),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

TEST_F(RecordingTest, FirstSampleNeedsADescription) {
  std::vector<UInt8> data(8);
  EXPECT_EQ(AddMediaSample2(m_.media, data.data(), 8, 40, 0, nullptr, 1, 0, nullptr), paramErr);
  // Extension atoms that do not tile their area make the description unusable.
  DescriptionPtr broken = MakeImageDescription(320, 240);
  StoreU32(reinterpret_cast<UInt8*>(*broken) + sizeof(ImageDescription), 9999);
  EXPECT_EQ(AddMediaSample2(m_.media, data.data(), 8, 40, 0, reinterpret_cast<SampleDescriptionHandle>(broken.get()), 1,
                            0, nullptr),
            badImageDescription);
  EXPECT_EQ(GetMediaSampleCount(m_.media), 0);
}

TEST_F(RecordingTest, DisposedHandlesAreRefused) {
  Media media = m_.media;
  Track track = m_.track;
  Movie movie = m_.movie;
  DisposeMovie(movie);
  std::vector<UInt8> data(8);
  EXPECT_EQ(AddMediaSample2(media, data.data(), 8, 40, 0, nullptr, 1, 0, nullptr), invalidMedia);
  EXPECT_EQ(GetTrackDuration(track), 0);
  EXPECT_EQ(GetMoviesError(), invalidTrack);
  EXPECT_EQ(AddMovieToStorage(movie, m_.dh), invalidMovie);
  EXPECT_EQ(NewMovieTrack(movie, 0, 0, 0), nullptr);
  EXPECT_EQ(GetMoviesError(), invalidMovie);
  EXPECT_EQ(CloseMovieStorage(m_.dh), noErr);
  EXPECT_EQ(CloseMovieStorage(m_.dh), paramErr);
}

TEST_F(RecordingTest, OnlyVideoAndSoundMediaAreMade) {
  Track track = NewMovieTrack(m_.movie, 0, 0, 0x100);
  EXPECT_EQ(NewTrackMedia(track, FOUR_CHAR_CODE("text"), 600, nullptr, 0), nullptr);
  EXPECT_EQ(GetMoviesError(), cantFindHandler);
  EXPECT_EQ(NewTrackMedia(track, SoundMediaType, 0, nullptr, 0), nullptr);
  EXPECT_EQ(GetMoviesError(), paramErr);
  EXPECT_EQ(NewTrackMedia(m_.track, VideoMediaType, 1000, nullptr, 0), nullptr) << "the track has its media";
  EXPECT_EQ(GetMoviesError(), paramErr);
}

// A sound description in native order becomes a big-endian version 0 entry; many equal
// samples in one call cost one table entry.
TEST_F(RecordingTest, SoundTrackWithSoundDescription) {
  Track sound = NewMovieTrack(m_.movie, 0, 0, 0x0100);
  Media media = NewTrackMedia(sound, SoundMediaType, 44100, nullptr, 0);
  ASSERT_NE(media, nullptr);
  SoundDescription native{36, FOUR_CHAR_CODE("twos"), 0, 0, 0, 0, 0, 0, 2, 16, 0, 0, 44100u << 16};
  Handle h = nullptr;
  ASSERT_EQ(PtrToHand(&native, &h, sizeof native), noErr);
  std::vector<UInt8> pcm(4 * 1024);
  ASSERT_EQ(AddMediaSample2(media, pcm.data(), pcm.size(), 1, 0, reinterpret_cast<SampleDescriptionHandle>(h), 1024, 0,
                            nullptr),
            noErr);
  DisposeHandle(h);
  ASSERT_EQ(InsertMediaIntoTrack(sound, 0, 0, 1024, fixed1), noErr);
  ASSERT_EQ(AddPlannedSamples(m_.media, PlanSamples(StandardPlans()[0]), desc_.get()), noErr);
  Finish();
  MovieInfo info = Read();
  ASSERT_EQ(info.tracks.size(), 2u);
  const TrackInfo& t = info.tracks[1];
  EXPECT_EQ(t.trackId, 2u);
  EXPECT_EQ(info.nextTrackId, 3u);
  EXPECT_EQ(t.mediaType, SoundMediaType);
  EXPECT_EQ(t.volume, 0x0100);
  EXPECT_EQ(t.mediaTimeScale, 44100u);
  EXPECT_EQ(t.constantSampleSize, 4u);
  EXPECT_EQ(t.samples.size(), 1024u);
  EXPECT_FALSE(t.hasSyncTable);
  ASSERT_EQ(t.descriptions.size(), 1u);
  EXPECT_EQ(t.descriptions[0].format, FOUR_CHAR_CODE("twos"));
  EXPECT_EQ(t.descriptions[0].channels, 2u);
  EXPECT_EQ(t.descriptions[0].sampleSize, 16);
  EXPECT_EQ(t.descriptions[0].sampleRate, 44100.0);
  ASSERT_EQ(t.edits.size(), 1u);
  EXPECT_EQ(t.edits[0].trackDuration, 23u) << "1024 / 44100 s in thousandths, rounded";
}

}  // namespace
