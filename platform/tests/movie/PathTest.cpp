// Full paths, length-prefixed strings, FSSpec records, data references, Win32 calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "MovieTestSupport.h"
#include "platform/Files.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"

namespace {

using quorvel::movie::testing::FileExists;
using quorvel::movie::testing::TempDir;

// Returns an empty string when getcwd fails, for instance when the path does not fit the 4096
// bytes.
std::string CurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

struct FullPathCase {
  const char* name;
  const char* input;     // null for a null path
  const char* expected;  // "@" stands for the current directory; null when _fullpath fails
  // 0 asks the test for an exact fit. A row that expects failure has to give its own number: with
  // a null expected path, 0 would turn into a budget of 1.
  std::size_t maxLength;
};

// Used by the TEST_P rows only. The plain TESTs below share the name but not the fixture, and
// gtest keeps them apart because the rows run under the "Cases/" prefix.
class FullPathTest : public ::testing::TestWithParam<FullPathCase> {};

TEST_P(FullPathTest, Resolves) {
  const FullPathCase& c = GetParam();
  std::string cwd = CurrentDirectory();
  std::string expected = c.expected ? c.expected : "";
  // Only a leading "@" is replaced, so "@/x/a.mov" becomes the current directory plus "/x/a.mov",
  // and "@" alone the directory itself.
  if (!expected.empty() && expected[0] == '@') expected = cwd + expected.substr(1);
  // A budget of 0 means "exactly what the expected path needs".
  std::size_t maxLength = c.maxLength ? c.maxLength : expected.size() + 1;
  // The eight extra bytes keep their '#' unless the call writes past its budget; buffer[maxLength]
  // is the first of them.
  std::string buffer(maxLength + 8, '#');
  char* result = _fullpath(buffer.data(), c.input, maxLength);
  if (!c.expected) {
    EXPECT_EQ(result, nullptr);
    return;
  }
  // Has to stop the test on failure, since the next line builds a string from result and must not
  // get a null.
  ASSERT_EQ(result, buffer.data());
  EXPECT_EQ(std::string(result), expected);
  EXPECT_EQ(buffer[maxLength], '#') << "wrote past maxLength";
}

// "/tmp/a.mov" has 10 characters and needs 11 bytes with its terminator, hence the pair of rows
// with 11 and 10. The last row relies on a current directory longer than "/", which would fit in 2
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullPathTest,
    ::testing::Values(FullPathCase{"Relative", "movies/a.mov", "@/movies/a.mov", 0},
                      FullPathCase{"DotsFolded", "./x/./y/../a.mov", "@/x/a.mov", 0},
                      FullPathCase{"AbsoluteDotDotAtRoot", "/../../tmp//a.mov", "/tmp/a.mov", 0},
                      FullPathCase{"TrailingSeparator", "/tmp/dir/", "/tmp/dir", 0},
                      FullPathCase{"Root", "/", "/", 0},
                      FullPathCase{"Empty", "", "@", 0},
                      FullPathCase{"Null", nullptr, "@", 0},
                      FullPathCase{"FitsExactly", "/tmp/a.mov", "/tmp/a.mov", 11},
                      FullPathCase{"OneByteShort", "/tmp/a.mov", nullptr, 10},
                      FullPathCase{"CurrentDirectoryTooLong", "", nullptr, 2}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST(FullPathTest, ParentOfCurrentDirectory) {
  std::string cwd = CurrentDirectory();
  std::string parent = cwd.substr(0, cwd.find_last_of('/'));
  // Directly below the root, as in "/tmp", the last slash is at 0 and the cut leaves nothing, yet
  // the parent is "/".
  if (parent.empty()) parent = "/";
  char buffer[4096];
  ASSERT_NE(_fullpath(buffer, "..", sizeof buffer), nullptr);
  EXPECT_EQ(std::string(buffer), parent);
}

TEST(FullPathTest, LinksAreNotResolved) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("real").c_str(), 0755), 0);
  // The link needs a target two levels down. If it pointed at "real", following it and then ".."
  // would also end in dir, and both readings would give the same path.
  ASSERT_EQ(mkdir(dir.File("real/inner").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.File("real/inner").c_str(), dir.File("link").c_str()), 0);
  char buffer[4096];
  std::string input = dir.File("link/../a.mov");
  ASSERT_NE(_fullpath(buffer, input.c_str(), sizeof buffer), nullptr);
  // Folded by the text of the path: "link/.." is dir, not dir/real.
  EXPECT_EQ(std::string(buffer), dir.File("a.mov"));
}

TEST(FullPathTest, NullBufferIsAllocated) {
  char* result = _fullpath(nullptr, "/tmp/./b.mov", 0);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "/tmp/b.mov");
  // The caller owns the allocated result and releases it with free.
  std::free(result);
}

TEST(PascalStringTest, CopiesAndCutsAt255) {
  Str255 p;
  // p[0] holds the length and the text starts at p[1], so one byte of length limits the text to
  // 255 characters.
  c2pstrcpy(p, "abc");
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(std::memcmp(p + 1, "abc", 3), 0);
  std::string longer(300, 'x');
  c2pstrcpy(p, longer.c_str());
  EXPECT_EQ(p[0], 255);
  // Exactly enough for 255 characters and the terminator.
  char back[256];
  p2cstrcpy(back, p);
  EXPECT_EQ(std::string(back), std::string(255, 'x'));
}

struct SpecCase {
  const char* name;
  // A function, because the temporary directory exists only once the test runs. The lambdas in the
  // table capture nothing, so they convert to this plain pointer.
  std::string (*path)(const TempDir&);
  OSErr expected;
};

class FSMakeFSSpecTest : public ::testing::TestWithParam<SpecCase> {};

TEST_P(FSMakeFSSpecTest, ReportsWhatIsAtThePath) {
  TempDir dir;
  // The unnamed stream is closed at the end of this statement, so the file is there before the
  // lookup.
  std::ofstream(dir.File("file.mov")) << "x";
  std::string path = GetParam().path(dir);
  Str255 name;
  c2pstrcpy(name, path.c_str());
  FSSpec spec;
  EXPECT_EQ(FSMakeFSSpec(0, 0, name, &spec), GetParam().expected);
  // Also a file about to be created gets its FSSpec filled.
  if (GetParam().expected == noErr || GetParam().expected == fnfErr) {
    // Compares the length byte and the text only; bytes of name after the text were never set.
    EXPECT_EQ(std::memcmp(spec.name, name, name[0] + 1), 0);
  }
}

// fnfErr means that only the last part of the path is missing; dirNFErr means that what should
// hold it is missing or is a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, FSMakeFSSpecTest,
    ::testing::Values(SpecCase{"Existing", [](const TempDir& d) { return d.File("file.mov"); }, noErr},
                      SpecCase{"NotYetCreated", [](const TempDir& d) { return d.File("new.mov"); }, fnfErr},
                      SpecCase{"MissingDirectory", [](const TempDir& d) { return d.File("no/new.mov"); }, dirNFErr},
                      SpecCase{"FileInPlaceOfDirectory",
                               [](const TempDir& d) { return d.File("file.mov/new.mov"); }, dirNFErr},
                      SpecCase{"Empty", [](const TempDir&) { return std::string(); }, bdNamErr}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

// A path of exactly 255 bytes fills the whole name and is taken as it stands. (Longer paths
// are refused by the library before c2pstrcpy could cut them: a cut name cannot be told
// from a whole one.)
TEST(FSMakeFSSpecTest, WholeNameOf255BytesIsAccepted) {
  TempDir dir;
  // Directory, slash and filler add up to 255: a directory path of 20 characters gets 234 'w's.
  std::string whole = dir.path() + "/" + std::string(255 - dir.path().size() - 1, 'w');
  Str255 name;
  c2pstrcpy(name, whole.c_str());
  ASSERT_EQ(name[0], 255);
  FSSpec fileRecord;
  EXPECT_EQ(FSMakeFSSpec(0, 0, name, &fileRecord), fnfErr);
  EXPECT_EQ(std::memcmp(fileRecord.name, name, 256), 0);
}

TEST(DataReferenceTest, HoldsThePath) {
  // Everything but the name stays zero, so the path alone says where the file is.
  FSSpec spec{};
  c2pstrcpy(spec.name, "/tmp/recording.mov");
  Handle dataRef = nullptr;
  OSType type = 0;
  ASSERT_EQ(QTNewDataReferenceFromFSSpec(&spec, 0, &dataRef, &type), noErr);
  EXPECT_EQ(type, AliasDataHandlerSubType);
  // The handle's block holds zero-terminated text without the length byte that spec.name starts
  // with.
  EXPECT_STREQ(*dataRef, "/tmp/recording.mov");
  DisposeHandle(dataRef);
}

// These calls return 0 on failure. The steps build on each other: the refused move must leave "a"
// in place for the second move, and the second delete fails because the first removed "c".
TEST(Win32FileTest, DeleteAndMove) {
  TempDir dir;
  std::ofstream(dir.File("a")) << "a";
  std::ofstream(dir.File("b")) << "b";
  EXPECT_EQ(MoveFileA(dir.File("a").c_str(), dir.File("b").c_str()), 0) << "MoveFile replaces nothing";
  EXPECT_NE(MoveFileA(dir.File("a").c_str(), dir.File("c").c_str()), 0);
  EXPECT_FALSE(FileExists(dir.File("a")));
  EXPECT_TRUE(FileExists(dir.File("c")));
  EXPECT_NE(DeleteFileA(dir.File("c").c_str()), 0);
  EXPECT_FALSE(FileExists(dir.File("c")));
  EXPECT_EQ(DeleteFileA(dir.File("c").c_str()), 0);
  EXPECT_EQ(DeleteFileA(dir.path().c_str()), 0) << "DeleteFile removes no directory";
}

}  // namespace
