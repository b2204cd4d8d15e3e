// Edits: where InsertMediaIntoTrack puts media into a track, as the written 'elst' shows.
#include <gtest/gtest.h>

#include "MovieModel.h"
#include "MovieTestSupport.h"
#include "TestStreams.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

// Inserts pieces of media into a track, writes the movie to a stream in memory and compares the
// edit list parsed back from the bytes with the one expected. EditTest builds a fresh movie of 10
// frames for each case; WrittenEdits adds the movie to the storage and reads it again, so it comes
// after the inserts. Further tests cover refused inserts, which must leave the track empty, and a
// media whose time scale is not the movie's.
struct Insert {
  TimeValue trackStart;
  TimeValue mediaTime;
  TimeValue mediaDuration;
  Fixed rate = fixed1;
};

struct EditCase {
  const char* name;
  std::vector<Insert> inserts;
  std::vector<EditInfo> expected;  // media times on the composition time line
};

// A media of 10 frames of 40 ms whose first display is at composition time 40 (every
// sample carries display offset 40): display time t is composition time 40 + t.
class EditTest : public ::testing::TestWithParam<EditCase> {
 protected:
  void SetUp() override {
    // The stream writes into file_, which the fixture keeps, so the bytes can be parsed while the
    // storage is still open.
    auto stream = std::make_unique<FaultyByteStream>(file_, FaultyByteStream::Fault{});
    ASSERT_EQ(CreateMovieStorageOnStream(std::move(stream), nullptr, &m_.dh, &m_.movie), noErr);
    ASSERT_EQ(AddVideoTrack(&m_, 64, 48), noErr);
    std::vector<UInt8> data(10);
    for (int i = 0; i < 10; ++i) {
      // Duration 40 and display offset 40 for each of the 10 frames make a media of 400 units,
      // displayed from composition time 40 to 440.
      ASSERT_EQ(AddMediaSample2(m_.media, data.data(), data.size(), 40, 40,
                                reinterpret_cast<SampleDescriptionHandle>(desc_.get()), 1, 0, nullptr),
                noErr);
    }
  }
  void TearDown() override {
    DisposeMovie(m_.movie);
    CloseMovieStorage(m_.dh);
  }
  std::vector<EditInfo> WrittenEdits() {
    EXPECT_EQ(AddMovieToStorage(m_.movie, m_.dh), noErr);
    MovieInfo info;
    EXPECT_EQ(ReadMovie(file_, &info), noErr);
    return info.tracks.empty() ? std::vector<EditInfo>{} : info.tracks[0].edits;
  }

  MemoryByteStream file_;
  VideoMovie m_;
  DescriptionPtr desc_ = MakeImageDescription(64, 48);
};

TEST_P(EditTest, WritesTheEditList) {
  UInt64 expectedDuration = 0;
  // Empty edits count towards the duration as well: a gap of 1000 before 400 of media makes a
  // track of 1400.
  for (const EditInfo& e : GetParam().expected) expectedDuration += e.trackDuration;
  for (const Insert& i : GetParam().inserts) {
    ASSERT_EQ(InsertMediaIntoTrack(m_.track, i.trackStart, i.mediaTime, i.mediaDuration, i.rate), noErr);
  }
  EXPECT_EQ(GetTrackDuration(m_.track), static_cast<TimeValue>(expectedDuration));
  EXPECT_EQ(GetMovieDuration(m_.movie), static_cast<TimeValue>(expectedDuration));
  std::vector<EditInfo> edits = WrittenEdits();
  // The loop below indexes both lists by the same i, so a difference in size has to end the test
  // here.
  ASSERT_EQ(edits.size(), GetParam().expected.size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(edits[i].trackDuration, GetParam().expected[i].trackDuration);
    EXPECT_EQ(edits[i].mediaTime, GetParam().expected[i].mediaTime);
    EXPECT_EQ(edits[i].rate, GetParam().expected[i].rate);
  }
}

// A track start of -1 means the end of the track, and a media time of -1 an empty edit. Expected
// media times are the inserted ones plus 40. In the split case, 100 units from media time 200 go
// in at track time 100: the old edit keeps its first 100 at 40, the new one starts at 240, and the
// remaining 300 go on at 140. At double rate, 400 units of media fill 200 of the track.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditTest,
    ::testing::Values(EditCase{"WholeMedia", {{0, 0, 400}}, {{400, 40, fixed1}}},
                      EditCase{"TwiceInARow", {{0, 0, 400}, {400, 0, 400}}, {{400, 40, fixed1}, {400, 40, fixed1}}},
                      EditCase{"AtTheEndMarker", {{0, 0, 200}, {-1, 200, 200}}, {{200, 40, fixed1}, {200, 240, fixed1}}},
                      EditCase{"GapBecomesEmptyEdit", {{1000, 0, 400}}, {{1000, -1, fixed1}, {400, 40, fixed1}}},
                      EditCase{"SplitsTheEditItLandsIn",
                               {{0, 0, 400}, {100, 200, 100}},
                               {{100, 40, fixed1}, {100, 240, fixed1}, {300, 140, fixed1}}},
                      EditCase{"BeforeAnEdit", {{0, 0, 400}, {0, 0, 100}}, {{100, 40, fixed1}, {400, 40, fixed1}}},
                      EditCase{"EmptyEditThenMedia", {{0, -1, 100}, {-1, 0, 400}}, {{100, -1, fixed1}, {400, 40, fixed1}}},
                      EditCase{"DoubleRate", {{0, 0, 400, 2 * fixed1}}, {{200, 40, 2 * fixed1}}},
                      EditCase{"NothingToInsert", {{0, 0, 0}}, {}}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

struct RefusedEdit {
  const char* name;
  Insert insert;
  OSErr expected;
};

// The same fixture for tests without a parameter; GetParam must not be called in them.
class RefusedEditTest : public EditTest {};

TEST_F(RefusedEditTest, RefusedEditsChangeNothing) {
  // The values lie just outside what has a meaning: 300 + 200 passes the media's end at 400, and
  // -2 and -5 are negative without being the special -1.
  const RefusedEdit cases[] = {
      {"PastTheMedia", {0, 300, 200}, invalidTime},
      {"BeforeTheMedia", {0, -2, 100}, invalidTime},
      {"NegativeDuration", {0, 0, -1}, invalidDuration},
      {"ZeroRate", {0, 0, 100, 0}, badEditList},
      {"NegativeTrackStart", {-5, 0, 100}, invalidTime},
  };
  for (const RefusedEdit& c : cases) {
    EXPECT_EQ(InsertMediaIntoTrack(m_.track, c.insert.trackStart, c.insert.mediaTime, c.insert.mediaDuration,
                                   c.insert.rate),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(GetTrackDuration(m_.track), 0);
  // A track without a media has nothing to insert from, whatever the times are.
  Track bare = NewMovieTrack(m_.movie, 0, 0, 0);
  EXPECT_EQ(InsertMediaIntoTrack(bare, 0, 0, 100, fixed1), invalidMedia);
  EXPECT_EQ(InsertMediaIntoTrack(nullptr, 0, 0, 100, fixed1), invalidTrack);
  EXPECT_TRUE(WrittenEdits().empty());
}

// Edit durations count in the movie's time scale, media times in the media's.
TEST(EditScaleTest, MediaTimeScaleDiffersFromTheMovie) {
  MemoryByteStream file;
  VideoMovie m;
  ASSERT_EQ(CreateMovieStorageOnStream(std::make_unique<FaultyByteStream>(file, FaultyByteStream::Fault{}), nullptr,
                                       &m.dh, &m.movie),
            noErr);
  m.track = NewMovieTrack(m.movie, FixRatio(64, 1), FixRatio(48, 1), 0);
  m.media = NewTrackMedia(m.track, VideoMediaType, 600, nullptr, 0);
  DescriptionPtr desc = MakeImageDescription(64, 48);
  std::vector<UInt8> data(10);
  // 30 frames of 20 units make 600, one second at the media's scale of 600.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(AddMediaSample2(m.media, data.data(), data.size(), 20, 0, reinterpret_cast<SampleDescriptionHandle>(desc.get()),
                              1, 0, nullptr),
              noErr);
  }
  // Half a second from the middle of the media: 300 of 600 units per second become 500 in the
  // movie's scale of 1000. The media time stays 300, as these samples have no display offset, and
  // the media's own duration stays 600.
  ASSERT_EQ(InsertMediaIntoTrack(m.track, 0, 300, 300, fixed1), noErr);
  EXPECT_EQ(GetTrackDuration(m.track), 500);
  ASSERT_EQ(AddMovieToStorage(m.movie, m.dh), noErr);
  MovieInfo info;
  ASSERT_EQ(ReadMovie(file, &info), noErr);
  ASSERT_EQ(info.tracks.at(0).edits.size(), 1u);
  EXPECT_EQ(info.tracks[0].edits[0].trackDuration, 500u);
  EXPECT_EQ(info.tracks[0].edits[0].mediaTime, 300);
  EXPECT_EQ(info.tracks[0].mediaDuration, 600u);
  DisposeMovie(m.movie);
  EXPECT_EQ(CloseMovieStorage(m.dh), noErr);
}

}  // namespace
