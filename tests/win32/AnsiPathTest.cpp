// Paths in the ANSI code page on Windows: a recording (single and multi-pass, whose passes
// keep their frames in temporary files under %TEMP%), its flattening and its files all work
// under folders whose names are not ASCII, and nothing is left in %TEMP% afterwards.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

namespace {

// "tëmp" in the ANSI code page the library's paths are in.
std::string NonAsciiName(const char* stem) {
  return std::string(stem) + (GetACP() == CP_UTF8 ? "-t\xC3\xABmp" : "-t\xEBmp");
}

std::wstring Wide(const std::string& ansi) {
  std::wstring wide(ansi.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<std::size_t>(n) - 1 : 0);
  return wide;
}

// %TEMP% and %TMP% point at folder for the scope, as a host's environment would.
class TemporaryFolderIs {
 public:
  explicit TemporaryFolderIs(const std::string& folder) {
    for (const char* name : {"TEMP", "TMP"}) {
      char old[MAX_PATH + 1] = {};
      const DWORD n = GetEnvironmentVariableA(name, old, sizeof old);
      saved_.push_back(n > 0 && n <= MAX_PATH ? std::string(old, n) : std::string());
      SetEnvironmentVariableA(name, folder.c_str());
    }
  }
  ~TemporaryFolderIs() {
    SetEnvironmentVariableA("TEMP", saved_[0].empty() ? nullptr : saved_[0].c_str());
    SetEnvironmentVariableA("TMP", saved_[1].empty() ? nullptr : saved_[1].c_str());
  }
  TemporaryFolderIs(const TemporaryFolderIs&) = delete;
  TemporaryFolderIs& operator=(const TemporaryFolderIs&) = delete;

 private:
  std::vector<std::string> saved_;
};

class AnsiPathTest : public LibraryFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(AnsiPathTest, RecordingAndFlatteningUnderNonAsciiFolders) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string temp = dir.File(NonAsciiName("temp"));
  const std::string movies = dir.File(NonAsciiName("movies"));
  ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(movies.c_str(), nullptr));
  const std::string movie = movies + "\\" + NonAsciiName("clip") + ".mov";
  {
    TemporaryFolderIs scope(temp);
    RecordingPlan plan;
    plan.multiPass = GetParam();
    plan.dataRateMode = plan.multiPass ? 1 : 0;
    plan.averageRate = plan.multiPass ? 40 : 0;
    std::string failed;
    ASSERT_TRUE(RecordMovie(plan, movie, &failed)) << failed;
    ASSERT_EQ(InitializeQT(), 1);
    EXPECT_EQ(FlattenMovieQT(movie.c_str()), 1) << GetLastErrorQT();
    UninitializeQT();
  }
  // The movie is where its ANSI name says, seen through the wide name too.
  const std::filesystem::path wide(Wide(movie));
  ASSERT_TRUE(std::filesystem::is_regular_file(wide));
  const std::string bytes = quorvel::testing::FileContents(movie);
  ASSERT_GT(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(4, 4), "ftyp");
  EXPECT_EQ(bytes.substr(24, 4), "moov") << "flattened: the header comes first";
  // The passes' storage and every other temporary file are gone.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(Wide(temp))));
  // Nothing beside the movie either.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(Wide(movies)))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A final pass that x264 refuses (a data rate below what the analysis found the frames need:
// ten frames in ten thousandths of a second at 1024 bytes a second) fails its first frame;
// the pass folder goes all the same: the analysis's files are not left open, which on
// Windows would keep them, and their folder, in %TEMP%.
using PassFolderTest = LibraryFixture;

TEST_F(PassFolderTest, RefusedFinalPassLeavesNothingInTemp) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string temp = dir.File("temp");
  ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
  {
    TemporaryFolderIs scope(temp);
    RecordingPlan plan;
    plan.width = 320;
    plan.height = 240;
    plan.frames = 10;
    plan.times = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    plan.multiPass = true;
    plan.dataRateMode = 1;
    plan.averageRate = 1;
    std::string failed;
    EXPECT_FALSE(RecordMovie(plan, dir.File("refused.mov"), &failed));
    EXPECT_EQ(failed, "CompressFrame error -8960") << "the final pass's first frame";
  }
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(Wide(temp))));
}

INSTANTIATE_TEST_SUITE_P(Passes, AnsiPathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& passes) {
                           return passes.param ? std::string("MultiPass") : std::string("SinglePass");
                         });

}  // namespace
