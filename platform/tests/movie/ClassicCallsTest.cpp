// The classic movie-file calls: a movie written through CreateMovieFile, AddMediaSample,
// user data and AddMovieResource, read back through GetMediaSample in runs, and the errors
// of each call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "MovieTestSupport.h"
#include "StartState.h"
#include "platform/MovieFiles.h"
#include "platform/PlatformComponents.h"
#include "platform/Sound.h"

namespace {

using namespace quorvel::movie::testing;

// Records a small sound movie in a temporary folder and reads it back, checking the calls' answers
// and the bytes in the file. WriteMovie makes the calls in the order they depend on: file, track,
// media, samples, edit, user data, movie resource, close. The tests turn paths into an FSSpec for
// the file calls and look at reads in runs, file types, clean-up of unfinished files and refusals.
// The fixture marks the media layer as started for the length of each test and owns the folder.
FSSpec Spec(const std::string& path) {
  Str255 name;
  c2pstrcpy(name, path.c_str());
  FSSpec spec{};
  FSMakeFSSpec(0, 0, name, &spec);
  return spec;
}

// The bytes are copied into a new handle, which the caller must dispose of.
Handle HandleOfBytes(const std::string& bytes) {
  Handle h = nullptr;
  PtrToHand(bytes.data(), &h, static_cast<long>(bytes.size()));
  return h;
}

// A sound description of version 0 in native order.
SoundDescriptionHandle Description(OSType format) {
  // The handle starts as zeros, so the version and the other fields not set here are 0 and a later
  // comparison can cover the whole struct.
  auto h = reinterpret_cast<SoundDescriptionHandle>(NewHandleClear(sizeof(SoundDescription)));
  (*h)->descSize = sizeof(SoundDescription);
  (*h)->dataFormat = format;
  (*h)->numChannels = 2;
  (*h)->sampleSize = 16;
  (*h)->compressionID = variableCompression;
  (*h)->sampleRate = 8000u << 16;
  return h;
}

class ClassicCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvel::platform::RegisterComponents();
    quorvel::core::SetMediaLayerStarted(true);
  }
  // The mark set in SetUp outlives the fixture object, so it is taken back here and the next test
  // does not inherit it.
  void TearDown() override { quorvel::core::SetMediaLayerStarted(false); }

  // A movie of one 'mp4a' sound track: 5 packets of 100 bytes lasting 10, then 3 of 60
  // lasting 20; each packet's bytes are its number.
  void WriteMovie(const std::string& path) {
    const FSSpec spec = Spec(path);
    short ref = 0;
    Movie movie = nullptr;
    ASSERT_EQ(CreateMovieFile(&spec, kMovieCreatorTVOD, smSystemScript, createMovieFileDeleteCurFile, &ref, &movie),
              noErr);
    Track track = NewMovieTrack(movie, 0, 0, 0x100);
    Media media = NewTrackMedia(track, SoundMediaType, 8000, nullptr, 0);
    SoundDescriptionHandle description = Description(FOUR_CHAR_CODE("mp4a"));
    auto sd = reinterpret_cast<SampleDescriptionHandle>(description);
    for (int i = 0; i < 8; ++i) {
      // The handle is one byte longer than the packet: the call below passes offset 1 and the size
      // less 1, so 101 bytes in the handle store a packet of 100.
      Handle data = HandleOfBytes(std::string(1 + (i < 5 ? 100 : 60), char(i)));
      TimeValue at = -1;
      ASSERT_EQ(AddMediaSample(media, data, 1, GetHandleSize(data) - 1, i < 5 ? 10 : 20, sd, 1, 0, &at), noErr);
      // Each packet starts where the one before ended: packet 4 at 40, packet 5 at 50, packet 7 at
      // 50 + 20 * 2 = 90. The media therefore ends at 110.
      EXPECT_EQ(at, i < 5 ? 10 * i : 50 + 20 * (i - 5));
      DisposeHandle(data);
    }
    DisposeHandle(reinterpret_cast<Handle>(description));
    // Starts 10 units in, as an edit past an encoder's priming does.
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 10, 100, fixed1), noErr);
    Handle read = NewHandle(0);
    EXPECT_EQ(GetMediaSample(media, read, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              couldNotResolveDataRef)
        << "a media being recorded is not read back";
    DisposeHandle(read);

    UserData userData = GetMovieUserData(movie);
    ASSERT_NE(userData, nullptr);
    Handle encoder = HandleOfBytes("ConvertMovieSndTrack");
    Handle other = HandleOfBytes("second");
    EXPECT_EQ(AddUserDataText(userData, encoder, 0xA9656E63, 1, 0), noErr);
    // Text indexes count from 1 without gaps: with one text present, 3 is refused and 2 appends.
    // An item that does not exist yet can only begin with index 1, which is why 2 fails for the
    // other type below.
    EXPECT_EQ(AddUserDataText(userData, other, 0xA9656E63, 3, 5), paramErr) << "no second text yet";
    EXPECT_EQ(AddUserDataText(userData, other, 0xA9656E63, 2, 5), noErr);
    EXPECT_EQ(AddUserDataText(userData, encoder, 0xA9636D74, 2, 0), paramErr) << "no such item yet";
    // The handles go before the movie is written, yet both texts are expected in the file: the
    // user data must hold its own copies.
    DisposeHandle(encoder);
    DisposeHandle(other);

    EXPECT_EQ(AddMovieResource(movie, ref + 1, nullptr, nullptr), rfNumErr);
    // This must come before the close, since closing a file whose movie was never added removes
    // it.
    ASSERT_EQ(AddMovieResource(movie, ref, nullptr, nullptr), noErr);
    EXPECT_EQ(CloseMovieFile(ref), noErr);
    DisposeMovie(movie);
  }

  TempDir dir_;
};

TEST_F(ClassicCallsTest, WrittenMovieReadsBackInRuns) {
  const std::string path = dir_.File("m.mov");
  WriteMovie(path);
  // A failed ASSERT inside WriteMovie returns from that helper only, so the test has to stop
  // itself before it reads a half-written file.
  if (HasFailure()) return;
  const std::string bytes = FileContents(path);
  // The user data item with both texts: length, language, text.
  const std::string item = std::string(
                               "\x00\x00\x00\x2A\xA9"
                               "enc",
                               8) +
                           std::string("\x00\x14\x00\x00", 4) + "ConvertMovieSndTrack" +
                           std::string("\x00\x06\x00\x05", 4) + "second";
  // The item's size 0x2A is 42: 8 bytes of header, 4 + 20 for the first text and 4 + 6 for the
  // second. The strings are built with explicit lengths because they contain zero bytes.
  EXPECT_NE(bytes.find(item), std::string::npos);
  EXPECT_NE(bytes.find("sgpd"), std::string::npos);
  EXPECT_NE(bytes.find("sbgp"), std::string::npos);

  const FSSpec spec = Spec(path);
  FInfo info{};
  ASSERT_EQ(FSpGetFInfo(&spec, &info), noErr);
  EXPECT_EQ(info.fdType, kMovieFileType);
  short ref = 0;
  ASSERT_EQ(OpenMovieFile(&spec, &ref, fsRdPerm), noErr);
  Movie movie = nullptr;
  ASSERT_EQ(NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr), noErr);
  EXPECT_EQ(AddMovieResource(movie, ref, nullptr, nullptr), wrPermErr) << "opened for reading";
  // The file reference is closed before any sample is read: the movie must keep its own way to the
  // data for the reads and the flattening below.
  CloseMovieFile(ref);
  Track track = GetMovieIndTrackType(movie, 1, SoundMediaType, movieTrackMediaType);
  Media media = GetTrackMedia(track);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(TrackTimeToMediaTime(0, track), 10);
  // The end of the track is exclusive: the time equal to its duration lies in no edit and gives
  // -1.
  EXPECT_EQ(TrackTimeToMediaTime(GetTrackDuration(track), track), -1);

  Handle described = NewHandle(0);
  GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(described));
  ASSERT_EQ(GetMoviesError(), noErr);
  SoundDescriptionHandle expected = Description(FOUR_CHAR_CODE("mp4a"));
  // The description went in with data reference index 0 and comes back with 1; every other byte
  // must be as it was written.
  expected[0]->dataRefIndex = 1;
  ASSERT_EQ(GetHandleSize(described), static_cast<Size>(sizeof(SoundDescription)));
  EXPECT_EQ(std::memcmp(*described, *expected, sizeof(SoundDescription)), 0);
  GetMediaSampleDescription(media, 2, reinterpret_cast<SampleDescriptionHandle>(described));
  // All 8 packets were added with the same description and share one entry, so index 2 does not
  // exist. The call returns nothing, and its error is fetched through GetMoviesError.
  EXPECT_EQ(GetMoviesError(), invalidSampleDescIndex);
  DisposeHandle(reinterpret_cast<Handle>(expected));
  DisposeHandle(described);

  // The first three fields go into GetMediaSample, where 0 for maxSize or maxSamples sets no
  // limit; the others are what it must answer. For time 75, packet 6 covers 70 to 90, so packets 6
  // and 7 come back: 2 samples, 120 bytes, starting at 70.
  struct Read {
    TimeValue time;
    long maxSize;
    long maxSamples;
    long size;
    TimeValue sampleTime;
    TimeValue duration;
    long samples;
  };
  const Read reads[] = {
      {0, 0, 0, 500, 0, 10, 5},    // the whole run of alike packets, no further
      {25, 0, 0, 300, 20, 10, 3},  // from the packet that holds the time
      {0, 250, 0, 200, 0, 10, 2},  // as many as fit
      {0, 50, 0, 100, 0, 10, 1},   // one packet even when it does not fit
      {0, 0, 4, 400, 0, 10, 4},    // the most samples asked for
      {75, 0, 0, 120, 70, 20, 2},  // the second run, to its end
      {49, 0, 0, 100, 40, 10, 1},  // backwards, after a read further on
  };
  // Smaller than any packet on purpose: the call has to resize the handle, up to 500 bytes for the
  // first case.
  Handle data = NewHandle(16);
  for (const Read& r : reads) {
    SCOPED_TRACE(r.time);
    long size = -1, samples = -1;
    TimeValue sampleTime = -1, duration = -1;
    ASSERT_EQ(GetMediaSample(media, data, r.maxSize, &size, r.time, &sampleTime, &duration, nullptr, nullptr,
                             r.maxSamples, &samples, nullptr),
              noErr);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(sampleTime, r.sampleTime);
    EXPECT_EQ(duration, r.duration);
    EXPECT_EQ(samples, r.samples);
    // Turns the start time back into a packet number, for example 70 into 5 + 20 / 20 = 6. As
    // packets are filled with their number, the first and last bytes show that the run begins and
    // ends with the right ones.
    const int first = r.sampleTime < 50 ? r.sampleTime / 10 : 5 + (r.sampleTime - 50) / 20;
    EXPECT_EQ((*data)[0], char(first));
    EXPECT_EQ((*data)[size - 1], char(first + samples - 1));
  }
  long size = 0, samples = 0;
  // Valid times run from 0 to 109; 110 is already the end of the media.
  EXPECT_EQ(GetMediaSample(media, data, 0, &size, 110, nullptr, nullptr, nullptr, nullptr, 0, &samples, nullptr),
            invalidTime);
  EXPECT_EQ(GetMediaSample(media, data, 0, &size, -1, nullptr, nullptr, nullptr, nullptr, 0, &samples, nullptr),
            invalidTime);
  DisposeHandle(data);

  // The user data is read with the movie and goes along when it is flattened.
  const FSSpec flat = Spec(dir_.File("flat.mov"));
  Movie flattened = FlattenMovieData(movie, flattenAddMovieToDataFork, &flat, kMovieCreatorTVOD, smSystemScript,
                                     createMovieFileDeleteCurFile);
  ASSERT_NE(flattened, nullptr) << GetMoviesError();
  EXPECT_NE(FileContents(dir_.File("flat.mov")).find(item), std::string::npos);
  DisposeMovie(flattened);
  DisposeMovie(movie);
}

TEST_F(ClassicCallsTest, FinderTypeFollowsTheContent) {
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the calls look at it.
  std::ofstream(dir_.File("sound.wav")) << "RIFF....WAVEfmt ";
  std::ofstream(dir_.File("empty"));
  mkdir(dir_.File("dir").c_str(), 0700);
  const struct {
    const char* name;
    OSErr err;
    OSType type;
  } cases[] = {
      {"sound.wav", noErr, kSoundFileType},
      {"empty", noErr, kSoundFileType},  // the importer decides that it holds no sound
      {"dir", fnfErr, 0},
      {"missing", fnfErr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FSSpec spec = Spec(dir_.File(c.name));
    // Cleared for each case, so that a refused file must leave the type at 0.
    FInfo info{};
    EXPECT_EQ(FSpGetFInfo(&spec, &info), c.err);
    EXPECT_EQ(info.fdType, c.type);
  }
}

// A movie file whose movie was never added holds no movie and is removed when closed; an
// importer opens and imports nothing from a file that is no sound.
TEST_F(ClassicCallsTest, UnfinishedFileIsRemovedAndImportRefusesNoSound) {
  const std::string path = dir_.File("unfinished.mov");
  const FSSpec spec = Spec(path);
  short ref = 0;
  Movie movie = nullptr;
  ASSERT_EQ(CreateMovieFile(&spec, 0, 0, createMovieFileDeleteCurFile, &ref, &movie), noErr);
  struct stat st;
  // The file is already on disk while it is being recorded; it is the close without an added movie
  // that removes it.
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(CloseMovieFile(ref), noErr);
  EXPECT_NE(stat(path.c_str(), &st), 0);
  DisposeMovie(movie);

  std::ofstream(dir_.File("text.txt")) << "not a sound at all";
  Movie empty = NewMovie(newMovieActive);
  ASSERT_NE(empty, nullptr);
  // An empty handle as the default data reference gives the movie a place in memory for imported
  // media, so the import needs no second file.
  Handle ref0 = NewHandle(0);
  EXPECT_EQ(SetMovieDefaultDataRef(empty, ref0, HandleDataHandlerSubType), noErr);
  ComponentInstance importer = nullptr;
  ASSERT_EQ(OpenADefaultComponent(MovieImportType, kSoundFileType, &importer), noErr);
  const FSSpec text = Spec(dir_.File("text.txt"));
  Track used = nullptr;
  EXPECT_NE(MovieImportFile(importer, &text, empty, nullptr, &used, 0, nullptr, 0, nullptr), noErr);
  EXPECT_EQ(used, nullptr);
  EXPECT_EQ(GetMovieTrackCount(empty), 0);
  EXPECT_EQ(CloseComponent(importer), noErr);
  // The instance was closed on the line before, and a closed instance must be refused as such and
  // not used.
  EXPECT_EQ(MovieImportFile(importer, &text, empty, nullptr, &used, 0, nullptr, 0, nullptr), badComponentInstance);
  DisposeHandle(ref0);
  DisposeMovie(empty);
}

}  // namespace
