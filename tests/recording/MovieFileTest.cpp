// What recordings leave in the file system: replaced files, relative paths, paths that do
// not fit, abandoned movies, and files that cannot be written.
#include <signal.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/LibraryFixture.h"
#include "support/Recorder.h"

namespace {

namespace fs = std::filesystem;
using LineList = std::vector<std::string>;

constexpr char kCreateEnter[] = "?CreateMovieFileQT@@YGHPAD@Z enter";
constexpr char kCreateFalse[] = "?CreateMovieFileQT@@YGHPAD@Z exit with false";

std::string FileStart(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string data(bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

class MovieFiles : public LibraryFixture {
 protected:
  void StartSession() {
    ASSERT_EQ(InitializeQT(), 1);
    ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
    ASSERT_EQ(CreateCompressionSession(32, 32), 1);
    TakeLines();
  }
  TempDir dir;
};

TEST_F(MovieFiles, ReplacesAnExistingFile) {
  const std::string path = dir.File("existing.mov");
  std::ofstream(path) << std::string(100000, 'x');
  std::string step;
  ASSERT_TRUE(RecordMovie(RecordingPlan{}, path, &step)) << step;
  EXPECT_EQ(FileStart(path, 12).substr(4, 8), std::string("ftypqt  "));
  EXPECT_EQ(FileStart(path, 200000).find("xxxxxxxx"), std::string::npos);
}

TEST_F(MovieFiles, RelativePathIsTakenFromTheCurrentDirectory) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  std::string step;
  const bool recorded = RecordMovie(RecordingPlan{}, "relative.mov", &step);
  fs::current_path(saved);
  ASSERT_TRUE(recorded) << step;
  EXPECT_TRUE(fs::exists(dir.File("relative.mov")));
}

// A full path that does not fit 260 bytes is refused like a guard; one that fits 260 but
// not the 255 characters of a file name is refused as a failure. Neither touches a file.
TEST_F(MovieFiles, PathsThatDoNotFit) {
  StartSession();
  const std::string longName(300, 'a');
  EXPECT_EQ(CreateMovieFileQT(const_cast<char*>(dir.File(longName).c_str())), 0);
  EXPECT_EQ(TakeLines(), (LineList{kCreateEnter}));

  std::string path = dir.File("");
  const std::size_t fill = 258 - path.size();
  path += std::string(fill, 'b');
  ASSERT_EQ(path.size(), 258u);
  EXPECT_EQ(CreateMovieFileQT(const_cast<char*>(path.c_str())), 0);
  EXPECT_EQ(TakeLines(), (LineList{kCreateEnter, kCreateFalse}));
  EXPECT_EQ(GetLastErrorQT(), 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(MovieFiles, PlacesThatCannotHoldAMovie) {
  StartSession();
  std::ofstream(dir.File("plain-file")) << "not a directory";
  fs::create_directory(dir.File("a-directory"));
  for (const std::string& path :
       {dir.File("plain-file/movie.mov"), dir.File("missing/movie.mov"), dir.File("a-directory")}) {
    EXPECT_EQ(CreateMovieFileQT(const_cast<char*>(path.c_str())), 0) << path;
    EXPECT_EQ(TakeLines(), (LineList{kCreateEnter, kCreateFalse})) << path;
    // A movie file that cannot be made is reported by the result alone.
    EXPECT_EQ(GetLastErrorQT(), 0);
    EXPECT_EQ(libraryState.movie, nullptr);
  }
  EXPECT_TRUE(fs::is_directory(dir.File("a-directory")));
}

// An abandoned movie leaves nothing at its path: without its header the file would not play.
TEST_F(MovieFiles, AbandonedMovieLeavesNoFile) {
  StartSession();
  const std::string path = dir.File("abandoned.mov");
  ASSERT_EQ(CreateMovieFileQT(const_cast<char*>(path.c_str())), 1);
  ASSERT_EQ(BeginMediaEditsQT(0), 1);
  std::vector<std::uint8_t> frame = HostFrame(32, 32, 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(CompressFrame(i * 33, 33, frame.data()), 1);
  CloseMovieFileQT();
  EXPECT_EQ(libraryState.movie, nullptr);
  EXPECT_FALSE(fs::exists(path));
  // The span's frames can no longer be submitted.
  EXPECT_EQ(CompressFrame(200, 33, frame.data()), 0);
}

// A span that ends without a single frame in the media (none submitted, or only the
// analysis pass of a multi-pass recording) is a failure: a Movie Toolbox error for the host,
// and no file at the path.
TEST_F(MovieFiles, MovieWithoutAFrameIsAFailureAndLeavesNoFile) {
  for (const bool analysisPass : {false, true}) {
    SCOPED_TRACE(analysisPass ? "after the analysis pass" : "no frame");
    ASSERT_EQ(InitializeQT(), 1);
    ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 100, analysisPass ? 1 : 0, 0x200, 1, 0, 0), 1);
    ASSERT_EQ(CreateCompressionSession(32, 32), 1);
    const std::string path = dir.File("empty.mov");
    ASSERT_EQ(CreateMovieFileQT(const_cast<char*>(path.c_str())), 1);
    ASSERT_EQ(BeginMediaEditsQT(0), 1);
    if (analysisPass) {
      ASSERT_EQ(MultipassYES(), 1);
      ASSERT_EQ(BeginPassQT(), 1);
      std::vector<std::uint8_t> frame = HostFrame(32, 32, 0);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(CompressFrame(i * 33, 33, frame.data()), 1);
      ASSERT_EQ(AnotherPassRequired(), 1);
    }
    TakeLines();
    EndMediaEditsQT();
    EXPECT_EQ(TakeLines(), (LineList{"?EndMediaEditsQT@@YGXXZ enter", "?EndMediaEditsQT@@YGXXZ exit"}));
    EXPECT_EQ(GetLastErrorQT(), invalidDuration);
    EXPECT_EQ(libraryState.movie, nullptr);
    EXPECT_FALSE(libraryState.mediaEditsOpen);
    EXPECT_FALSE(fs::exists(path));
    DestroyCompressionSession();
    UninitializeQT();
  }
}

// Frames spread over more display time than a movie's 32-bit times hold cannot make a movie:
// the end reports it and stores no movie that players would misread; what the file keeps
// (its complete fragments, or nothing) still reads cleanly.
TEST_F(MovieFiles, MovieLongerThanItsTimesHoldIsAFailure) {
  StartSession();
  const std::string path = dir.File("too-long.mov");
  ASSERT_EQ(CreateMovieFileQT(const_cast<char*>(path.c_str())), 1);
  ASSERT_EQ(BeginMediaEditsQT(0), 1);
  std::vector<std::uint8_t> frame = HostFrame(32, 32, 0);
  ASSERT_EQ(CompressFrame(0, 1000, frame.data()), 1);
  ASSERT_EQ(CompressFrame(0x7FFFFC00, 2000, frame.data()), 1);
  ASSERT_EQ(AnotherPassRequired(), 0);
  EndMediaEditsQT();
  EXPECT_EQ(GetLastErrorQT(), invalidDuration);
  EXPECT_EQ(libraryState.movie, nullptr);
  if (fs::exists(path)) {
    // The only finished form would be a movie; what is left must not claim to be one.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<char> bytes(fs::file_size(path));
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("moov", 0), text.rfind("moov")) << "a second, final movie header was stored";
  }
}

#if !defined(_WIN32)  // Windows has no resource limits (setrlimit) to run into
// The end of a span goes on after a step that fails and leaves the last failure for the
// host: here the file may not grow any more when the movie is to be stored, so storing it
// fails, closing the storage reports the same failure again and removes the unfinished
// file, and the movie is disposed of all the same.
TEST_F(MovieFiles, EndGoesOnAfterAFailingStepAndKeepsTheLastError) {
  StartSession();
  const std::string path = dir.File("cut-short.mov");
  ASSERT_EQ(CreateMovieFileQT(const_cast<char*>(path.c_str())), 1);
  ASSERT_EQ(BeginMediaEditsQT(0), 1);
  for (int i = 0; i < 10; ++i) {
    std::vector<std::uint8_t> frame = HostFrame(32, 32, i);
    ASSERT_EQ(CompressFrame(i * 33, 33, frame.data()), 1);
  }
  ASSERT_EQ(AnotherPassRequired(), 0);
  ASSERT_EQ(GetLastErrorQT(), 0);
  TakeLines();
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(fs::file_size(path));
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  EndMediaEditsQT();
  const int error = GetLastErrorQT();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(error, dskFulErr);
  EXPECT_EQ(TakeLines(), (LineList{"?EndMediaEditsQT@@YGXXZ enter", "?EndMediaEditsQT@@YGXXZ exit"}));
  EXPECT_EQ(libraryState.movie, nullptr);
  EXPECT_FALSE(libraryState.mediaEditsOpen);
  EXPECT_FALSE(fs::exists(path));
}
#endif

#if !defined(_WIN32)  // Windows has no resource limits (setrlimit) to run into
// A write that fails for want of room (here the process's file size limit) is reported, and
// the file is not left behind as if it were a movie.
TEST_F(MovieFiles, FullDiskIsReported) {
  const std::string path = dir.File("full.mov");
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  RecordingPlan plan;
  plan.width = 320;
  plan.height = 240;
  plan.frames = 30;
  plan.quality = 0x3FF;
  std::string step;
  const bool recorded = RecordMovie(plan, path, &step);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(recorded);
  EXPECT_NE(step.find("error -34"), std::string::npos) << step;
  EXPECT_FALSE(fs::exists(path));
}
#endif

}  // namespace
