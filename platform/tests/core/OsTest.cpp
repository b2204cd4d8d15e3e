// The operating-system seam, through its interface only, so that the same tests run on Linux
// and, built for Windows, under Wine: positional I/O past 4 GiB, kinds of paths, renaming and
// removing open files, staged files, the readers' and writers' lock, temporary files and
// folders (also under a temporary folder whose name is not ASCII), path parts and the fault
// guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Os.h"

#if defined(_WIN32)
#include "platform/Win32.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace os = quorvel::os;

namespace {

// A private folder in the temporary folder, removed with everything in it.
class Folder {
 public:
  Folder() {
    const os::Status status = os::CreateTemporaryFolder("quorvel-os-test-", &path_);
    EXPECT_TRUE(status.ok()) << status.code();
  }
  ~Folder() { os::RemoveFolder(path_); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const os::File& file) {
  UInt64 size = 0;
  if (!file.Size(&size).ok()) return "<no size>";
  std::string bytes(std::size_t(size), '\0');
  std::size_t got = 0;
  if (!file.ReadAt(0, bytes.data(), bytes.size(), &got).ok()) return "<no read>";
  bytes.resize(got);
  return bytes;
}

std::string ReadPath(const std::string& path) {
  os::File file;
  os::Kind kind = os::Kind::missing;
  if (!os::OpenForReading(path, &file, &kind).ok()) return "<missing>";
  return ReadAll(file);
}

void WritePath(const std::string& path, const std::string& bytes) {
  os::File file;
  ASSERT_TRUE(os::CreateExclusive(path, &file).ok()) << path;
  ASSERT_TRUE(file.WriteAt(0, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(file.Close().ok());
}

// Whether the folder holds exactly these names (a staged file left behind would show).
bool OnlyThese(const Folder& folder, std::vector<std::string> expected) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  return found == expected;
}

TEST(OsFileTest, PositionalWritesAndReadsReachPastFourGigabytes) {
  Folder folder;
  os::File file;
  ASSERT_TRUE(os::CreateExclusive(folder.File("a"), &file).ok());
  ASSERT_TRUE(file.WriteAt(0, "head", 4).ok());
  // A sparse file where the file system allows it: an offset cut to 32 bits would land at 10.
  const UInt64 beyond = (UInt64(1) << 32) + 10;
  const os::Status farWrite = file.WriteAt(beyond, "tail", 4);
  if (farWrite.ToOSErr() == dskFulErr) GTEST_SKIP() << "no room for a file of 4 GiB here";
  ASSERT_TRUE(farWrite.ok()) << farWrite.code();
  UInt64 size = 0;
  ASSERT_TRUE(file.Size(&size).ok());
  EXPECT_EQ(size, beyond + 4);

  char bytes[8] = {};
  std::size_t got = 0;
  ASSERT_TRUE(file.ReadAt(beyond, bytes, sizeof bytes, &got).ok());
  EXPECT_EQ(got, 4u);  // fewer bytes only where the file ends
  EXPECT_EQ(std::string(bytes, got), "tail");
  ASSERT_TRUE(file.ReadAt(10, bytes, 4, &got).ok());
  EXPECT_EQ(std::string(bytes, got), std::string(4, '\0'));

  // A duplicate reads and writes the same file; resizing cuts and extends it.
  os::File copy;
  ASSERT_TRUE(file.Duplicate(&copy).ok());
  ASSERT_TRUE(copy.WriteAt(2, "AD", 2).ok());
  ASSERT_TRUE(file.Resize(6).ok());
  EXPECT_EQ(ReadAll(copy), std::string("heAD\0\0", 6));
  ASSERT_TRUE(file.Sync().ok());
  EXPECT_TRUE(file.Close().ok());
  EXPECT_TRUE(file.Close().ok());  // a second close does nothing
  EXPECT_FALSE(file.IsOpen());
}

TEST(OsFileTest, CreatingRefusesWhatIsThereAndOpeningSaysWhatIsMissing) {
  Folder folder;
  WritePath(folder.File("a"), "x");
  os::File file;
  const os::Status again = os::CreateExclusive(folder.File("a"), &file);
  EXPECT_TRUE(again.exists()) << again.code();
  EXPECT_EQ(again.ToOSErr(), dupFNErr);
  EXPECT_FALSE(file.IsOpen());

  os::Kind kind = os::Kind::missing;
  for (const std::string& path : {folder.File("b"), folder.File("nowhere/b")}) {
    const os::Status status = os::OpenForReading(path, &file, &kind);
    EXPECT_TRUE(status.missing()) << path << " " << status.code();
    EXPECT_EQ(status.ToOpenErr(), fnfErr) << path;
    EXPECT_EQ(status.ToOSErr(), dirNFErr) << path;
  }
  // A folder opens for what it is, so that the caller refuses it by its kind.
  ASSERT_TRUE(os::OpenForReading(folder.path(), &file, &kind).ok());
  EXPECT_EQ(kind, os::Kind::directory);
  ASSERT_TRUE(os::OpenForReading(folder.File("a"), &file, &kind).ok());
  EXPECT_EQ(kind, os::Kind::regular);
}

TEST(OsFileTest, KindsOfPaths) {
  Folder folder;
  WritePath(folder.File("a"), "x");
  struct Case {
    std::string path;
    os::Kind kind;
  };
  const Case cases[] = {
    {folder.File("a"), os::Kind::regular},
    {folder.path(), os::Kind::directory},
    {folder.File("b"), os::Kind::missing},
    {folder.File("nowhere/b"), os::Kind::missing},
#if defined(_WIN32)
    {"NUL", os::Kind::device},
#else
    {"/dev/null", os::Kind::device},
#endif
  };
  for (const Case& c : cases) {
    os::Kind kind = os::Kind::other;
    EXPECT_TRUE(os::KindOf(c.path, &kind).ok()) << c.path;
    EXPECT_EQ(kind, c.kind) << c.path;
    EXPECT_TRUE(os::KindOfTarget(c.path, &kind).ok()) << c.path;
    EXPECT_EQ(kind, c.kind) << c.path;
  }
}

TEST(OsFileTest, AnOpenFileCanBeReplacedAndRemoved) {
  Folder folder;
  WritePath(folder.File("a"), "old");
  WritePath(folder.File("b"), "new");
  os::File reader;
  os::Kind kind = os::Kind::missing;
  ASSERT_TRUE(os::OpenForReading(folder.File("a"), &reader, &kind).ok());
  const os::Status replaced = os::RenameOver(folder.File("b"), folder.File("a"));
  ASSERT_TRUE(replaced.ok()) << replaced.code();
  EXPECT_EQ(ReadPath(folder.File("a")), "new");
  EXPECT_EQ(ReadAll(reader), "old");  // the reader keeps the file it opened

  os::File other;
  ASSERT_TRUE(os::OpenForReading(folder.File("a"), &other, &kind).ok());
  const os::Status removed = os::RemoveFile(folder.File("a"));
  ASSERT_TRUE(removed.ok()) << removed.code();
  EXPECT_EQ(ReadAll(other), "new");
  other = os::File();
  reader = os::File();
  EXPECT_TRUE(OnlyThese(folder, {}));
}

TEST(OsStagedFileTest, TakesTheNameOnlyWhenCommitted) {
  for (const bool commit : {true, false}) {
    Folder folder;
    WritePath(folder.File("movie.mov"), "old");
    {
      os::StagedFile staged;
      ASSERT_TRUE(staged.OpenFolder(folder.path()).ok());
      os::Kind kind = os::Kind::missing;
      unsigned permissions = 0;
      ASSERT_TRUE(staged.KindIn("movie.mov", &kind, &permissions).ok());
      EXPECT_EQ(kind, os::Kind::regular);
      ASSERT_TRUE(staged.KindIn("other", &kind, &permissions).ok());
      EXPECT_EQ(kind, os::Kind::missing);
      ASSERT_TRUE(staged.Create(-1).ok());
      ASSERT_TRUE(staged.file().WriteAt(0, "new", 3).ok());
      EXPECT_EQ(ReadPath(folder.File("movie.mov")), "old");  // nothing shows before the commit
      if (commit) {
        ASSERT_TRUE(staged.file().Sync().ok());
        const os::Status status = staged.Commit("movie.mov");
        ASSERT_TRUE(status.ok()) << status.code();
        EXPECT_TRUE(staged.finished());
      }
    }  // an uncommitted file is abandoned here
    EXPECT_EQ(ReadPath(folder.File("movie.mov")), commit ? "new" : "old") << commit;
    EXPECT_TRUE(OnlyThese(folder, {"movie.mov"})) << commit;
  }
}

TEST(OsFileTest, TheWritersLockKeepsReadersOutButNotFromTheBytes) {
  Folder folder;
  os::File writer;
  ASSERT_TRUE(os::CreateExclusive(folder.File("a"), &writer).ok());
  ASSERT_TRUE(writer.WriteAt(0, "data", 4).ok());
  bool busy = true;
  ASSERT_TRUE(writer.TryLock(os::File::Lock::exclusive, &busy).ok());
  EXPECT_FALSE(busy);

  os::File reader;
  os::Kind kind = os::Kind::missing;
  ASSERT_TRUE(os::OpenForReading(folder.File("a"), &reader, &kind).ok());
  ASSERT_TRUE(reader.TryLock(os::File::Lock::shared, &busy).ok());
  EXPECT_TRUE(busy);
  EXPECT_EQ(ReadAll(reader), "data");              // other programs may still read the recording
  ASSERT_TRUE(writer.WriteAt(4, "more", 4).ok());  // and its writer write on

  writer = os::File();
  ASSERT_TRUE(reader.TryLock(os::File::Lock::shared, &busy).ok());
  EXPECT_FALSE(busy);
  // Readers share: a second one is not kept out.
  os::File second;
  ASSERT_TRUE(os::OpenForReading(folder.File("a"), &second, &kind).ok());
  ASSERT_TRUE(second.TryLock(os::File::Lock::shared, &busy).ok());
  EXPECT_FALSE(busy);
}

// Points the temporary folder at folder for the life of the object.
class TemporaryFolderAt {
 public:
  explicit TemporaryFolderAt(const std::string& folder) {
#if defined(_WIN32)
    for (const char* name : {"TMP", "TEMP"}) {
      const char* old = std::getenv(name);
      saved_.push_back(old != nullptr ? old : "");
    }
    // GetTempPath looks at TMP first.
    SetEnvironmentVariableA("TMP", folder.c_str());
    SetEnvironmentVariableA("TEMP", folder.c_str());
#else
    const char* old = std::getenv("TMPDIR");
    saved_.push_back(old != nullptr ? old : "");
    setenv("TMPDIR", folder.c_str(), 1);
#endif
  }
  ~TemporaryFolderAt() {
#if defined(_WIN32)
    SetEnvironmentVariableA("TMP", saved_[0].empty() ? nullptr : saved_[0].c_str());
    SetEnvironmentVariableA("TEMP", saved_[1].empty() ? nullptr : saved_[1].c_str());
#else
    if (saved_[0].empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved_[0].c_str(), 1);
    }
#endif
  }
  TemporaryFolderAt(const TemporaryFolderAt&) = delete;
  TemporaryFolderAt& operator=(const TemporaryFolderAt&) = delete;

 private:
  std::vector<std::string> saved_;
};

TEST(OsTemporaryTest, FilesAndFoldersUnderATemporaryFolderNamedBeyondAscii) {
  Folder outer;
#if defined(_WIN32)
  // "Tèmp" made with the wide call, then named to the seam in the code page (or its short name).
  const std::wstring wideOuter(outer.path().begin(), outer.path().end());
  const std::wstring wideInner = wideOuter + L"\\T\u00e8mp";
  ASSERT_TRUE(CreateDirectoryW(wideInner.c_str(), nullptr));
  wchar_t shortName[MAX_PATH + 1];
  ASSERT_GT(GetShortPathNameW(wideInner.c_str(), shortName, MAX_PATH + 1), 0u);
  char inner[MAX_PATH * 2 + 1];
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, 0, wideInner.c_str(), -1, inner, sizeof inner, nullptr, &lossy);
  ASSERT_GT(n, 0);
  std::string innerPath = inner;
  if (lossy) {
    WideCharToMultiByte(CP_ACP, 0, shortName, -1, inner, sizeof inner, nullptr, nullptr);
    innerPath = inner;
  }
#else
  const std::string innerPath = outer.File("T\xc3\xa8mp");
  ASSERT_EQ(mkdir(innerPath.c_str(), 0700), 0);
#endif
  {
    TemporaryFolderAt at(innerPath);
    const std::string temporary = os::TemporaryFolder();
    os::Kind kind = os::Kind::missing;
    ASSERT_TRUE(os::KindOf(temporary, &kind).ok()) << temporary;
    EXPECT_EQ(kind, os::Kind::directory) << temporary;

    // An unnamed temporary file: written, read, and gone with its last handle.
    {
      os::File file;
      const os::Status status = os::CreateTemporaryFile(&file);
      ASSERT_TRUE(status.ok()) << status.code();
      ASSERT_TRUE(file.WriteAt(0, "pcm", 3).ok());
      os::File copy;
      ASSERT_TRUE(file.Duplicate(&copy).ok());
      file = os::File();
      EXPECT_EQ(ReadAll(copy), "pcm");
    }
    std::string made;
    ASSERT_TRUE(os::CreateTemporaryFolder("quorvel-passes-", &made).ok());
    EXPECT_EQ(os::FolderOf(made), temporary);
    EXPECT_EQ(os::NameOf(made).rfind("quorvel-passes-", 0), 0u) << made;
    WritePath(made + "/stats-0", "x");
    os::RestrictFolderFiles(made);
    EXPECT_EQ(ReadPath(made + "/stats-0"), "x");
    os::RemoveFolder(made);
    ASSERT_TRUE(os::KindOf(made, &kind).ok());
    EXPECT_EQ(kind, os::Kind::missing);
  }
  // Nothing is left in the temporary folder: it can be removed as it is.
#if defined(_WIN32)
  EXPECT_TRUE(RemoveDirectoryW(wideInner.c_str())) << GetLastError();
#else
  EXPECT_EQ(rmdir(innerPath.c_str()), 0);
#endif
}

TEST(OsPathTest, FolderAndName) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  };
  const Case cases[] = {
    {"movie.mov", ".", "movie.mov"},
    {"/movie.mov", "/", "movie.mov"},
    {"a/b/movie.mov", "a/b", "movie.mov"},
    {"a/", "a", ""},
#if defined(_WIN32)
    {"C:\\movie.mov", "C:\\", "movie.mov"},
    {"C:movie.mov", "C:", "movie.mov"},
    {"C:\\a\\b/movie.mov", "C:\\a\\b", "movie.mov"},
    {"\\\\server\\share\\movie.mov", "\\\\server\\share\\", "movie.mov"},
#else
    {"a\\b", ".", "a\\b"},  // a backslash is part of a name on Linux
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::FolderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(os::NameOf(c.path), c.name) << c.path;
  }
}

// A real processor fault, which the sanitizers are not to report first.
__attribute__((no_sanitize("address", "undefined"))) void WriteThroughNull(void*) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}
void Throw(void*) { throw std::runtime_error("escaping"); }
void Count(void* context) { ++*static_cast<int*>(context); }
void GuardedFault(void* context) { *static_cast<bool*>(context) = os::RunGuarded(WriteThroughNull, nullptr); }

TEST(OsGuardTest, FaultsAndExceptionsEndTheStepNotTheProcess) {
  int count = 0;
  EXPECT_TRUE(os::RunGuarded(Count, &count));
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(os::RunGuarded(WriteThroughNull, nullptr));
  EXPECT_FALSE(os::RunGuarded(Throw, nullptr));
  // Again after a fault, and a fault inside a guard inside a guard ends the inner step only.
  EXPECT_FALSE(os::RunGuarded(WriteThroughNull, nullptr));
  bool inner = true;
  EXPECT_TRUE(os::RunGuarded(GuardedFault, &inner));
  EXPECT_FALSE(inner);
  EXPECT_TRUE(os::RunGuarded(Count, &count));
  EXPECT_EQ(count, 2);
}

TEST(OsProcessTest, CoresAndAlignedMemory) {
  EXPECT_GE(os::UsableCores(), 1);
  for (const std::size_t alignment : {std::size_t(16), std::size_t(64), std::size_t(4096)}) {
    void* memory = os::AllocateAligned(alignment, 1000);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % alignment, 0u) << alignment;
    std::memset(memory, 0xAB, 1000);
    os::FreeAligned(memory);
  }
}

}  // namespace
