// Failures of the movie file: real causes where the system offers them (paths, permissions,
// the file size limit, a device that is always full), the faulty stream for the rest. The
// call that meets a failure reports it, every later write reports it again, and a file
// without a complete movie is removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "FileByteStream.h"
#include "FragmentTestSupport.h"
#include "MovieModel.h"
#include "MovieTestSupport.h"
#include "TestStreams.h"
#include "platform/MacMemory.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

// One cause of refusal. `prepare` runs once the scene is set and returns the path to hand to
// `CreateStorageAt`; an empty string means the host cannot produce this cause, and the test skips.
struct PathCase {
  const char* name;
  std::string (*prepare)(const TempDir&);  // the path to create, after setting the scene
  long flags;
  OSErr expected;
};

class CreateStorageTest : public ::testing::TestWithParam<PathCase> {};

// Every case starts from the same two entries, `file` holding "keep" and the empty directory
// `sub`. After the refusal both must be unchanged and nothing else may be there, so a partly
// created movie shows up as a third entry.
TEST_P(CreateStorageTest, RefusesAndCreatesNothing) {
  TempDir dir;
  std::ofstream(dir.File("file")) << "keep";
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  // This has to follow the creation of `file` and `sub`, because the cases build paths on them and
  // one changes the mode of `sub`.
  std::string path = GetParam().prepare(dir);
  if (path.empty()) GTEST_SKIP() << "no such cause on this system";
  DataHandler dh = nullptr;
  Movie movie = nullptr;
  EXPECT_EQ(CreateStorageAt(path, &dh, &movie, GetParam().flags), GetParam().expected);
  EXPECT_EQ(dh, nullptr);
  EXPECT_EQ(movie, nullptr);
  EXPECT_EQ(FileContents(dir.File("file")), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("sub")));
  std::size_t entries = 0;
  // The walk also descends into `sub`, which works even after a case has made it read-only, since
  // mode 0555 still allows listing and searching.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) entries += e.path().empty() ? 0 : 1;
  EXPECT_EQ(entries, 2u) << "something was created";
}

// A directory nobody may write into: permission bits, or for root (who ignores them) a
// file system that refuses new files.
std::string UnwritableDirectory(const TempDir& dir) {
  // An ordinary user is stopped by the permission bits alone, so `sub` itself serves as the
  // directory that cannot be written.
  if (geteuid() != 0) {
    std::string ro = dir.File("sub");
    chmod(ro.c_str(), 0555);
    return ro + "/movie.mov";
  }
  // With O_EXCL the open succeeds only if it made the file itself, so the unlink below can never
  // remove a file that was already there.
  int fd = ::open("/sys/quorvel-probe.mov", O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    ::close(fd);
    unlink("/sys/quorvel-probe.mov");
    return "";
  }
  // `errno` still belongs to the failed open, as no other call comes between. Just the two
  // permission errors match the expected `permErr`; another cause, such as a missing directory,
  // returns an empty path and skips the case.
  return errno == EACCES || errno == EPERM ? "/sys/quorvel-movie.mov" : "";
}

// The delete flag is set in all cases but ExistingFileNotToBeReplaced. PathIsADirectory shows its
// limit: even with the flag, a directory is reported as `dupFNErr` and stays in place.
INSTANTIATE_TEST_SUITE_P(
    Causes, CreateStorageTest,
    ::testing::Values(PathCase{"MissingDirectory", [](const TempDir& d) { return d.File("missing/movie.mov"); },
                               createMovieFileDeleteCurFile, dirNFErr},
                      PathCase{"FileInPlaceOfDirectory", [](const TempDir& d) { return d.File("file/movie.mov"); },
                               createMovieFileDeleteCurFile, dirNFErr},
                      PathCase{"PathIsADirectory", [](const TempDir& d) { return d.File("sub"); },
                               createMovieFileDeleteCurFile, dupFNErr},
                      PathCase{"ExistingFileNotToBeReplaced", [](const TempDir& d) { return d.File("file"); }, 0,
                               dupFNErr},
                      PathCase{"UnwritableDirectory", UnwritableDirectory, createMovieFileDeleteCurFile, permErr}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

// The parameterized cases register under the prefix `Causes/`, so this plain TEST can share the
// suite name without mixing fixtures. It goes through a null reference, an unsupported handler
// type and an overlong path, each with its own error.
TEST(CreateStorageTest, RefusesBadDataReferences) {
  DataHandler dh = nullptr;
  Movie movie = nullptr;
  EXPECT_EQ(CreateMovieStorage(nullptr, AliasDataHandlerSubType, 0, 0, createMovieFileDeleteCurFile, &dh, &movie),
            paramErr);
  TempDir dir;
  std::string path = dir.File("movie.mov");
  Handle ref = nullptr;
  // The length of size() + 1 puts the terminating zero into the handle along with the path.
  ASSERT_EQ(PtrToHand(path.c_str(), &ref, static_cast<long>(path.size() + 1)), noErr);
  EXPECT_EQ(CreateMovieStorage(ref, FOUR_CHAR_CODE("url "), 0, 0, createMovieFileDeleteCurFile, &dh, &movie),
            cantFindHandler);
  // A path of more than 255 bytes in the reference never reaches the file system.
  std::string longPath = dir.path() + "/" + std::string(300, 'a');
  Handle longRef = nullptr;
  ASSERT_EQ(PtrToHand(longPath.c_str(), &longRef, static_cast<long>(longPath.size() + 1)), noErr);
  EXPECT_EQ(CreateMovieStorage(longRef, AliasDataHandlerSubType, 0, 0, createMovieFileDeleteCurFile, &dh, &movie),
            bdNamErr);
  // The error must also be readable afterwards through `GetMoviesError`, not just as the return
  // value of the failing call.
  EXPECT_EQ(GetMoviesError(), bdNamErr);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  DisposeHandle(ref);
  DisposeHandle(longRef);
}

// Reading the file back proves the replacement: ten samples can be found only if the old text is
// gone and a complete movie stands in its place.
TEST(CreateStorageTest, ReplacesAnExistingFile) {
  TempDir dir;
  std::string path = dir.File("movie.mov");
  std::ofstream(path) << "an old file that is not a movie";
  VideoMovie m;
  ASSERT_EQ(CreateStorageAt(path, &m.dh, &m.movie), noErr);
  ASSERT_EQ(AddVideoTrack(&m, 64, 48), noErr);
  DescriptionPtr desc = MakeImageDescription(64, 48);
  ASSERT_EQ(AddPlannedSamples(m.media, PlanSamples(StandardPlans()[0]), desc.get()), noErr);
  ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);
  MovieInfo info;
  ASSERT_EQ(ReadMovieFile(path, &info), noErr);
  EXPECT_EQ(info.tracks.at(0).samples.size(), 10u);
}

// SetUp stops halfway through a recording: the storage is open and has samples, but no edit is in
// the track and no movie is stored. Each test then chooses its own ending, and so has to close the
// storage and dispose of the movie itself.
class AbandonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("movie.mov");
    ASSERT_EQ(CreateStorageAt(path_, &m_.dh, &m_.movie), noErr);
    ASSERT_EQ(AddVideoTrack(&m_, 64, 48), noErr);
    ASSERT_EQ(AddPlannedSamples(m_.media, PlanSamples(StandardPlans()[1]), desc_.get()), noErr);
  }
  // Members are destroyed in reverse order, so the directory object outlives the movie and the
  // description that are declared after it.
  TempDir dir_;
  std::string path_;
  VideoMovie m_;
  // The initializer runs when the fixture is constructed, before SetUp, which already needs the
  // description to add samples.
  DescriptionPtr desc_ = MakeImageDescription(64, 48);
};

// Closing a storage without a movie keeps the samples recorded so far, as a fragmented
// movie; the explicit abandon is DeleteMovieStorage.
TEST_F(AbandonTest, UnfinishedMovieKeepsItsFragmentsUntilDeleted) {
  // The movie goes first here and the storage second. Disposing of the movie must neither remove
  // the file nor make the later close fail.
  DisposeMovie(m_.movie);
  EXPECT_TRUE(FileExists(path_));
  EXPECT_EQ(CloseMovieStorage(m_.dh), noErr);
  ASSERT_TRUE(FileExists(path_));
  const std::vector<UInt8> bytes = FileBytes(path_);
  EXPECT_EQ(SampleCount(CompleteFragments(bytes)), 10u);

  Handle ref = nullptr;
  // Unlike the references for creation above, this one carries no terminating zero; deletion has
  // to take the path's length from the handle's size.
  ASSERT_EQ(PtrToHand(path_.c_str(), &ref, static_cast<long>(path_.size())), noErr);
  EXPECT_EQ(DeleteMovieStorage(ref, AliasDataHandlerSubType), noErr);
  EXPECT_FALSE(FileExists(path_));
  EXPECT_EQ(DeleteMovieStorage(ref, AliasDataHandlerSubType), fnfErr);
  // The file is already gone at this point, yet the answer is `cantFindHandler` and not `fnfErr`:
  // an unsupported handler type is reported ahead of a missing file.
  EXPECT_EQ(DeleteMovieStorage(ref, FOUR_CHAR_CODE("url ")), cantFindHandler);
  DisposeHandle(ref);
}

// The reverse order of the previous test: the media outlives its storage. Adding a sample must
// then return an error, and disposing of the movie must still work after the close.
TEST_F(AbandonTest, StorageClosedBeforeTheMovieRefusesMoreSamples) {
  EXPECT_EQ(CloseMovieStorage(m_.dh), noErr);
  EXPECT_TRUE(FileExists(path_));
  std::vector<UInt8> data(8);
  EXPECT_EQ(AddMediaSample2(m_.media, data.data(), 8, 40, 0, nullptr, 1, 0, nullptr), dataAlreadyClosed);
  DisposeMovie(m_.movie);
}

// With no sample there is nothing to play: closing removes the file.
TEST(AbandonEmptyTest, StorageWithoutSamplesLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.File("movie.mov");
  VideoMovie m;
  ASSERT_EQ(CreateStorageAt(path, &m.dh, &m.movie), noErr);
  ASSERT_EQ(AddVideoTrack(&m, 64, 48), noErr);
  // Removing the empty file is a normal outcome, so the close returns `noErr` although no file is
  // left.
  EXPECT_EQ(CloseMovieStorage(m.dh), noErr);
  EXPECT_FALSE(FileExists(path));
  DisposeMovie(m.movie);
}

// The movie is the end of the file: samples cannot follow it, but the movie can be stored
// again (an edit added later), in place.
TEST_F(AbandonTest, StoredMovieIsFinalForDataAndRewritableForEdits) {
  ASSERT_EQ(InsertMediaIntoTrack(m_.track, 0, 0, 200, fixed1), noErr);
  ASSERT_EQ(AddMovieToStorage(m_.movie, m_.dh), noErr);
  std::vector<UInt8> data(8);
  // The storage is still open here, which is why the error differs from the `dataAlreadyClosed`
  // that a closed storage gives.
  EXPECT_EQ(AddMediaSample2(m_.media, data.data(), 8, 40, 0, nullptr, 1, 0, nullptr), dataNotOpenForWrite);
  // A track start of -1 appends at the end of the track, so the second edit plays media time 200
  // to 400 after the first edit's 0 to 200.
  ASSERT_EQ(InsertMediaIntoTrack(m_.track, -1, 200, 200, fixed1), noErr);
  ASSERT_EQ(AddMovieToStorage(m_.movie, m_.dh), noErr);
  ASSERT_EQ(CloseMovieStorage(m_.dh), noErr);
  DisposeMovie(m_.movie);
  MovieInfo info;
  ASSERT_EQ(ReadMovieFile(path_, &info), noErr);
  EXPECT_EQ(info.tracks.at(0).edits.size(), 2u);
  EXPECT_EQ(info.atoms.back().type, FOUR_CHAR_CODE("moov"));
  // The movie atom must end exactly where the file does, so storing it a second time may leave no
  // stray bytes behind it.
  EXPECT_EQ(info.atoms.back().offset + info.atoms.back().size, std::filesystem::file_size(path_));
}

// The file size limit is a real write failure (EFBIG) that the process can set for itself.
TEST(FullDiskTest, FileSizeLimitFailsTheWriteAndTheFileIsRemoved) {
  TempDir dir;
  std::string path = dir.File("movie.mov");
  VideoMovie m;
  ASSERT_EQ(CreateStorageAt(path, &m.dh, &m.movie), noErr);
  ASSERT_EQ(AddVideoTrack(&m, 64, 48), noErr);
  DescriptionPtr desc = MakeImageDescription(64, 48);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit keeps its value, which lets an unprivileged
  // process raise the soft one again afterwards.
  small.rlim_cur = 256 * 1024;
  // A soft limit above the hard one would be rejected by setrlimit. Skipping here is still free of
  // cleanup, because neither the signal nor the limit has been changed yet.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < small.rlim_cur) GTEST_SKIP();
  // By default SIGXFSZ ends the process. When it is ignored, the write beyond the limit returns
  // EFBIG instead, which is the failure under test.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  std::vector<UInt8> data(100 * 1024, 0x5A);
  OSErr failed = noErr;
  int added = 0;
  // Two samples of 100 KiB fit under the 256 KiB limit and the third would cross it at 300 KiB.
  // Buffering may delay the report, so the loop allows up to 40 samples, which also ends it if no
  // write ever fails.
  while (failed == noErr && added < 40) {
    failed = AddMediaSample2(m.media, data.data(), data.size(), 40, 0,
                             reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr);
    if (failed == noErr) ++added;
  }
  // The results are only collected here and compared after the limit is restored, so that no test
  // output is written under the small limit.
  OSErr again = AddMediaSample2(m.media, data.data(), data.size(), 40, 0, nullptr, 1, 0, nullptr);
  OSErr store = AddMovieToStorage(m.movie, m.dh);
  OSErr close = CloseMovieStorage(m.dh);
  // The limit is raised before the signal's old handling returns, leaving no moment in which a
  // large write could end the process.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_EQ(failed, dskFulErr);
  EXPECT_LT(added, 40);
  EXPECT_EQ(again, dskFulErr);
  EXPECT_EQ(store, dskFulErr);
  EXPECT_EQ(close, dskFulErr);
  EXPECT_FALSE(FileExists(path));
  DisposeMovie(m.movie);
}

// A device that is always full: every write fails with ENOSPC.
TEST(FullDiskTest, FullDeviceFailsWithDiskFull) {
  std::unique_ptr<FileByteStream> full;
  if (FileByteStream::OpenForWriting("/dev/full", &full) != noErr) GTEST_SKIP() << "no /dev/full";
  VideoMovie m;
  bool discarded = false;
  // The storage takes over the stream, and the callback stands in for removing the file. It holds
  // `discarded` by reference, so that variable has to live until the storage is closed.
  ASSERT_EQ(CreateMovieStorageOnStream(
                std::move(full), [&] { discarded = true; }, &m.dh, &m.movie),
            noErr);
  ASSERT_EQ(AddVideoTrack(&m, 64, 48), noErr);
  DescriptionPtr desc = MakeImageDescription(64, 48);
  // This relies on the plan's samples fitting into the write buffer. The device is first written
  // to when the movie is stored, and that call reports the failure.
  ASSERT_EQ(AddPlannedSamples(m.media, PlanSamples(StandardPlans()[0]), desc.get()), noErr) << "still buffered";
  EXPECT_EQ(AddMovieToStorage(m.movie, m.dh), dskFulErr);
  EXPECT_EQ(CloseMovieStorage(m.dh), dskFulErr);
  EXPECT_TRUE(discarded);
  DisposeMovie(m.movie);
}

// Faults placed at each stage of writing a file.
struct FaultCase {
  const char* name;
  // The stages are listed in the order in which a recording reaches them, apart from the last two,
  // which fail an operation instead of a byte position.
  enum Stage { kLeadingAtoms, kBulkSample, kSampleTail, kMovieAtom, kHeaderPatch, kClose, kSync } stage;
  OSErr error;
  bool partial;
  bool kept;  // the fragment was complete before the failure: the file plays and stays
};

// Each case records the same movie twice, first with the default `fault_`, which injects nothing,
// and then with a fault placed at offsets measured in the first run. This works only while
// `Record` produces identical bytes for identical arguments.
class FaultyStreamTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  static constexpr std::size_t kSmall = 700;
  static constexpr std::size_t kBulk = 2 << 20;

  // Records 20 small samples, with a bulk sample (written past the buffer) in the middle
  // when asked; returns the first failure and the call it came from.
  OSErr Record(ByteStream& stream, bool bulk, bool* discarded, const char** where) {
    VideoMovie m;
    // The wrapper is owned by the storage, but the stream beneath it belongs to the caller, who
    // can still inspect its bytes after the storage is closed.
    auto faulty = std::make_unique<FaultyByteStream>(stream, fault_);
    CreateMovieStorageOnStream(
        std::move(faulty), [discarded] { *discarded = true; }, &m.dh, &m.movie);
    AddVideoTrack(&m, 64, 48);
    DescriptionPtr desc = MakeImageDescription(64, 48);
    OSErr first = noErr;
    auto note = [&](OSErr err, const char* call) {
      if (err != noErr && first == noErr) {
        first = err;
        *where = call;
      }
      // After the first failure every further write reports the same error.
      const std::string name = call;
      // `InsertMediaIntoTrack` is left out because it edits the track and need not repeat a write
      // error. The close is checked separately below.
      if (first != noErr && (name == "AddMediaSample2" || name == "AddMovieToStorage")) {
        EXPECT_EQ(err, first) << call;
      }
    };
    for (int i = 0; i < 20; ++i) {
      std::vector<UInt8> data = SampleBytes(i, i == 10 && bulk ? kBulk : kSmall);
      note(AddMediaSample2(m.media, data.data(), data.size(), 40, 0,
                           reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr),
           "AddMediaSample2");
    }
    note(InsertMediaIntoTrack(m.track, 0, 0, static_cast<TimeValue>(GetMediaDisplayDuration(m.media)), fixed1),
         "InsertMediaIntoTrack");
    note(AddMovieToStorage(m.movie, m.dh), "AddMovieToStorage");
    OSErr close = CloseMovieStorage(m.dh);
    // If the close is itself the first failure, `first` is still `noErr` and this check is passed
    // over; the `note` call after it then records the close as the origin.
    if (first != noErr) {
      EXPECT_EQ(close, first) << "closing reports the failure again";
    }
    note(close, "CloseMovieStorage");
    DisposeMovie(m.movie);
    return first;
  }

  FaultyByteStream::Fault fault_;
};

TEST_P(FaultyStreamTest, FailureSticksAndOnlyAPlayableFileIsKept) {
  const FaultCase& c = GetParam();
  // Twenty samples of 700 bytes are 14000 bytes and stay buffered until the movie is stored. These
  // two stages must fail inside `AddMediaSample2`, so they need the bulk sample to force a write
  // while recording.
  const bool bulk = c.stage == FaultCase::kLeadingAtoms || c.stage == FaultCase::kBulkSample;
  // Measure a clean run first: where the data ends and how long the movie atom is.
  MemoryByteStream clean;
  bool discarded = false;
  const char* where = "";
  ASSERT_EQ(Record(clean, bulk, &discarded, &where), noErr);
  ASSERT_FALSE(discarded);
  MovieInfo info;
  ASSERT_EQ(ReadMovie(clean, &info), noErr);
  const UInt64 moovOffset = info.atoms.back().offset;
  const UInt64 moovSize = info.atoms.back().size;

  fault_.error = c.error;
  fault_.partial = c.partial;
  const char* expectedCall = "AddMovieToStorage";
  switch (c.stage) {
    case FaultCase::kLeadingAtoms:
      fault_.failAt = 10;
      expectedCall = "AddMediaSample2";
      break;
    case FaultCase::kBulkSample:
      // Ten small samples follow the 36 leading bytes, so the bulk sample starts at 36 + 7000 =
      // 7036 and the fault falls 1000 bytes into it, at 8036.
      fault_.failAt = 36 + 10 * kSmall + 1000;
      expectedCall = "AddMediaSample2";
      break;
    case FaultCase::kSampleTail:
      // One byte before the movie atom, the last position at which the sample data is still
      // incomplete.
      fault_.failAt = moovOffset - 1;
      break;
    case FaultCase::kMovieAtom:
      fault_.failAt = moovOffset + moovSize / 2;
      break;
    case FaultCase::kHeaderPatch:
      // The finished file ends at `moovOffset + moovSize`, so this point is two bytes past it. The
      // error is still expected from `AddMovieToStorage`, which has more to write once the movie
      // atom is out.
      fault_.failAt = moovOffset + moovSize + 2;
      break;
    case FaultCase::kClose:
      fault_.failOnClose = true;
      expectedCall = "CloseMovieStorage";
      break;
    case FaultCase::kSync:
      // `expectedCall` keeps its default: syncing is part of storing the movie, so its failure
      // must not wait for the close.
      fault_.failOnSync = true;
      break;
  }
  MemoryByteStream broken;
  discarded = false;
  EXPECT_EQ(Record(broken, bulk, &discarded, &where), c.error);
  EXPECT_STREQ(where, expectedCall);
  if (c.kept) {
    // Left fragmented, or finished when only the close failed.
    EXPECT_FALSE(discarded) << "the complete fragment plays";
    MovieInfo kept;
    // Top-level `moof` boxes tell the two forms apart. The track count is tested before
    // `tracks[0]` is used, and an unfinished file is counted through its complete fragments; both
    // ways must give all 20 samples.
    const bool finished = ReadMovie(broken, &kept) == noErr && kept.tracks.size() == 1 &&
                          CountBoxes(TopLevelBoxes(broken.bytes()), FOUR_CHAR_CODE("moof")) == 0;
    EXPECT_EQ(finished ? kept.tracks[0].samples.size() : SampleCount(CompleteFragments(broken.bytes())), 20u);
  } else {
    EXPECT_TRUE(discarded) << "a file with nothing playable must go";
  }
}

// SampleTail and MovieAtom mark the boundary for `kept`: a fault just before the movie atom loses
// the file, one inside the atom leaves it playable. Both error codes appear, so a fixed return
// value could not pass.
INSTANTIATE_TEST_SUITE_P(Stages, FaultyStreamTest,
                         ::testing::Values(FaultCase{"LeadingAtoms", FaultCase::kLeadingAtoms, dskFulErr, false, false},
                                           FaultCase{"BulkSampleShortWrite", FaultCase::kBulkSample, dskFulErr, true,
                                                     false},
                                           FaultCase{"SampleTail", FaultCase::kSampleTail, ioErr, true, false},
                                           FaultCase{"MovieAtom", FaultCase::kMovieAtom, dskFulErr, true, true},
                                           FaultCase{"HeaderPatch", FaultCase::kHeaderPatch, ioErr, false, true},
                                           FaultCase{"Close", FaultCase::kClose, ioErr, false, true},
                                           FaultCase{"Sync", FaultCase::kSync, ioErr, false, true}),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

}  // namespace
