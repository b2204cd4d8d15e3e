// Movie storage over something that is not a regular file: devices, FIFOs and sockets are
// refused and left in place; a symbolic link is replaced as a link and its target is never
// touched.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "MovieTestSupport.h"

namespace {

using namespace quorvel::movie::testing;

// Makes a special file at path; false when this system does not allow it (a device node
// without the right to make one).
using MakeSpecial = bool (*)(const std::string& path);

bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

bool MakeSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);  // the socket file stays behind the closed socket
  return bound;
}

// A private node with the numbers of /dev/null, so the real one is never at stake.
bool MakeNullDevice(const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }

struct SpecialCase {
  const char* name;
  MakeSpecial make;
  mode_t type;
};
void PrintTo(const SpecialCase& kind, std::ostream* out) { *out << kind.name; }

class SpecialFileTest : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFileTest, IsRefusedAndKept) {
  TempDir dir;
  const std::string path = dir.File("special");
  if (!GetParam().make(path)) GTEST_SKIP() << "cannot make a " << GetParam().name << " here";
  for (long flags : {createMovieFileDeleteCurFile, 0L}) {
    DataHandler dh = nullptr;
    Movie movie = nullptr;
    EXPECT_EQ(CreateStorageAt(path, &dh, &movie, flags), flags ? permErr : dupFNErr);
    EXPECT_EQ(dh, nullptr);
    EXPECT_EQ(movie, nullptr);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the " << GetParam().name << " was removed";
    EXPECT_EQ(st.st_mode & S_IFMT, GetParam().type);
  }
}

// A link to a special file is a link: it is replaced, the special file stays.
TEST_P(SpecialFileTest, LinkToItIsReplacedAsALink) {
  TempDir dir;
  const std::string target = dir.File("special");
  const std::string link = dir.File("movie.mov");
  if (!GetParam().make(target)) GTEST_SKIP() << "cannot make a " << GetParam().name << " here";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  VideoMovie m;
  ASSERT_EQ(CreateStorageAt(link, &m.dh, &m.movie), noErr);
  ASSERT_EQ(AddVideoTrack(&m, 16, 16), noErr);
  EXPECT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);
  DisposeMovie(m.movie);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was not replaced by the movie";
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IFMT, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileTest,
                         ::testing::Values(SpecialCase{"Fifo", MakeFifo, S_IFIFO},
                                           SpecialCase{"Socket", MakeSocket, S_IFSOCK},
                                           SpecialCase{"CharacterDevice", MakeNullDevice, S_IFCHR}),
                         [](const auto& kind) { return std::string(kind.param.name); });

// The link's target, a regular file, keeps its bytes; the dangling link is replaced too.
TEST(SymbolicLinkTest, TargetIsNeverTouched) {
  TempDir dir;
  const std::string target = dir.File("keep.mov");
  std::ofstream(target) << "keep";
  for (const char* name : {"to-file.mov", "dangling.mov"}) {
    const std::string link = dir.File(name);
    const std::string to = std::strcmp(name, "dangling.mov") == 0 ? dir.File("missing.mov") : target;
    ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
    VideoMovie m;
    ASSERT_EQ(CreateStorageAt(link, &m.dh, &m.movie), noErr) << name;
    ASSERT_EQ(AddVideoTrack(&m, 16, 16), noErr);
    EXPECT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);
    DisposeMovie(m.movie);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(FileContents(target), "keep");
  EXPECT_FALSE(FileExists(dir.File("missing.mov")));
}

}  // namespace
