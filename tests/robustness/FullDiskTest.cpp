// Full disks on every path that writes a movie: a recording, a recording with a sound track
// copied into it, flattening, and a sound conversion into a new movie. Each path first runs
// with room to spare, which gives the size of its file after each step; then it runs again
// with less room than that on a real small file system: a tmpfs mounted for the test (when it
// runs as root) with a filler file taking the rest, or a file size limit (RLIMIT_FSIZE,
// SIGXFSZ ignored) in a child process. The room left picks the step that meets the full disk.
// That step's call reports it (result 0 or the last error dskFulErr; a conversion reports no
// outcome, so what it leaves on disk tells), no file claims to be a movie it is not, a movie
// finished before in the same directory is untouched and plays, and the library records (or
// converts) again once there is room.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/BigEndian.h"
#include "support/Commands.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

namespace {

using quorvel::test::Contents;
using quorvel::test::Output;

namespace fs = std::filesystem;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
// Enough noise frames that the file outgrows the movie writer's buffer before the end.
constexpr int kFrameCount = 90;
// The movies around the one that meets the full disk are short.
constexpr int kShortCount = 8;
constexpr std::uintmax_t kPage = 4096;
constexpr std::uintmax_t kDiskBytes = 16 << 20;

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The frames ffprobe decodes from the first video track, or -1 when it reports any error.
int DecodedFrames(const std::string& path) {
  const std::string out = Output(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
      path + "' 2>&1");
  char* end = nullptr;
  const long frames = std::strtol(out.c_str(), &end, 10);
  if (end == out.c_str() || std::string(end) != "\n") return -1;
  return static_cast<int>(frames);
}

bool HasSound(const std::string& path) {
  return Output("ffprobe -v error -select_streams a -show_entries stream=codec_type -of csv=p=0 '" + path + "'") ==
         "audio\n";
}

// The seconds of sound ffmpeg decodes from the first sound track, or -1 when decoding reports
// any error.
double DecodedSoundSeconds(const std::string& path) {
  const std::string errors = Output("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f null - 2>&1");
  if (!errors.empty()) return -1;
  const std::string out =
      Output("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 '" + path + "' 2>&1");
  char* end = nullptr;
  const double seconds = std::strtod(out.c_str(), &end);
  if (end == out.c_str() || std::string(end) != "\n") return -1;
  return seconds;
}

// The types of the file's top-level atoms, in order.
std::vector<std::string> TopLevelAtoms(const std::string& path) {
  std::vector<std::string> types;
  const std::string bytes = Contents(path);
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = quorvel::core::LoadU32(bytes.data() + at);
    types.push_back(bytes.substr(at + 4, 4));
    if (size == 1 && at + 16 <= bytes.size()) {
      size = quorvel::core::LoadU64(bytes.data() + at + 8);
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < 8) break;
    at += size;
  }
  return types;
}

// A finished movie: one movie atom at the top level and no fragment.
bool LooksFinished(const std::string& path) {
  const std::vector<std::string> atoms = TopLevelAtoms(path);
  return std::count(atoms.begin(), atoms.end(), "moov") == 1 && std::count(atoms.begin(), atoms.end(), "moof") == 0;
}

// Noise frames: they compress badly, so that the frames fill the file and the room left can
// run out among them.
std::vector<std::uint8_t> NoiseFrame(int index) {
  std::mt19937 rng(static_cast<unsigned>(index) + 1);
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::uint8_t& byte : frame) byte = static_cast<std::uint8_t>(rng());
  return frame;
}

enum class Path { kRecording, kRecordingWithSound, kFlattening, kConversion };
enum class Step { kNone, kFrames, kSound, kEnd, kFlatten, kConvert };
enum class Medium { kTmpfs, kFileSizeLimit };

const char* StepName(Step step) {
  switch (step) {
    case Step::kNone:
      return "none";
    case Step::kFrames:
      return "frames";
    case Step::kSound:
      return "sound";
    case Step::kEnd:
      return "end";
    case Step::kFlatten:
      return "flatten";
    case Step::kConvert:
      return "convert";
  }
  return "?";
}

// What the host saw from one run of a path. Plain data: a child process sends it back
// through a pipe.
struct Outcome {
  Step firstFailure = Step::kNone;
  int firstError = 0;  // GetLastErrorQT after the first failing call
  int framesAccepted = 0;
  int soundResult = -1;
  int endError = 0;
  int flattenResult = -1;
  int convertResult = -1;
  // The file's size after each step, when the run has room to spare.
  std::uintmax_t afterFrames = 0, afterSound = 0, afterEnd = 0;
};

void Failed(Outcome* o, Step step) {
  if (o->firstFailure != Step::kNone) return;
  o->firstFailure = step;
  o->firstError = GetLastErrorQT();
}

// One single-pass recording of noise frames into path, with the sound file copied in
// before the end when sound is not empty.
Outcome Record(const std::string& path, const std::string& sound, int frames = kFrameCount) {
  Outcome o;
  if (InitializeQT() == 0 || SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x3FF, 0, 0, 0) == 0 ||
      CreateCompressionSession(kWidth, kHeight) == 0 || CreateMovieFileQT(const_cast<char*>(path.c_str())) == 0 ||
      BeginMediaEditsQT(0) == 0) {
    Failed(&o, Step::kFrames);
  } else {
    // The host goes on with its frames after a refused one, as a recorder would.
    for (int i = 0; i < frames; ++i) {
      std::vector<std::uint8_t> frame = NoiseFrame(i);
      if (CompressFrame(i * 33, 33, frame.data()) == 1) {
        ++o.framesAccepted;
      } else {
        Failed(&o, Step::kFrames);
      }
    }
    AnotherPassRequired();
    if (GetLastErrorQT() != 0) Failed(&o, Step::kFrames);
    o.afterFrames = SizeOf(path);
    if (!sound.empty()) {
      o.soundResult = AddMP3FileAsTrack(const_cast<char*>(sound.c_str()));
      if (o.soundResult != 1) Failed(&o, Step::kSound);
    }
    o.afterSound = SizeOf(path);
    EndMediaEditsQT();
    o.endError = GetLastErrorQT();
    if (o.endError != 0) Failed(&o, Step::kEnd);
    o.afterEnd = SizeOf(path);
  }
  CloseMovieFileQT();
  DestroyCompressionSession();
  UninitializeQT();
  return o;
}

Outcome Flatten(const std::string& path) {
  Outcome o;
  InitializeQT();
  LibraryFixture::Lines().clear();
  o.flattenResult = FlattenMovieQT(const_cast<char*>(path.c_str()));
  if (o.flattenResult != 1 || GetLastErrorQT() != 0) Failed(&o, Step::kFlatten);
  // A failed flatten leaves the last error 0: its cause is in the flattening step's line.
  for (const std::string& line : LibraryFixture::Lines()) {
    if (const auto at = line.find(" exit err="); at != std::string::npos && o.firstError == 0) {
      o.firstError = std::atoi(line.c_str() + at + 10);
    }
  }
  UninitializeQT();
  o.afterEnd = SizeOf(path);
  return o;
}

// A conversion of source into destination, with the settings the environment gives (there
// is no display, so no dialog). Its outcome is not reported to the host: the result is 1 and
// the last error stays as it was, so whether it failed is told by the file it leaves.
Outcome Convert(const std::string& source, const std::string& destination) {
  Outcome o;
  InitializeQT();
  o.convertResult = ConvertMP3ToAAC(const_cast<char*>(source.c_str()), const_cast<char*>(destination.c_str()));
  o.firstError = GetLastErrorQT();
  UninitializeQT();
  o.afterEnd = SizeOf(destination);
  return o;
}

// Where the room left runs out, against the file's sizes after each step of a run with
// room to spare.
enum class Room { kNone, kHalfwayThroughFrames, kHalfwayThroughSound, kHalfwayThroughEnd, kAllButTheLastByte, kPlenty };

struct Case {
  const char* name;
  Path path;
  Room room;
  const char* settings = nullptr;  // the sound settings of a conversion
};

constexpr const char* kAac = "format=aac,rate=44100,channels=2,bitrate=128000";
constexpr const char* kPcm = "format=twos,rate=44100,channels=2,size=16";
// The conversion's source: long enough that its PCM output outgrows the movie writer's
// buffer before the end.
constexpr int kConvertSeconds = 8;

const Case kCases[] = {
    {"NoRoom", Path::kRecording, Room::kNone},
    {"AmongTheFrames", Path::kRecording, Room::kHalfwayThroughFrames},
    {"AtTheEnd", Path::kRecording, Room::kHalfwayThroughEnd},
    {"LastByte", Path::kRecording, Room::kAllButTheLastByte},
    {"RoomEnough", Path::kRecording, Room::kPlenty},
    {"SoundAmongTheFrames", Path::kRecordingWithSound, Room::kHalfwayThroughFrames},
    {"SoundInTheCopy", Path::kRecordingWithSound, Room::kHalfwayThroughSound},
    {"SoundAtTheEnd", Path::kRecordingWithSound, Room::kHalfwayThroughEnd},
    {"SoundLastByte", Path::kRecordingWithSound, Room::kAllButTheLastByte},
    {"SoundRoomEnough", Path::kRecordingWithSound, Room::kPlenty},
    {"FlattenNoRoom", Path::kFlattening, Room::kNone},
    {"FlattenHalfway", Path::kFlattening, Room::kHalfwayThroughEnd},
    {"FlattenLastByte", Path::kFlattening, Room::kAllButTheLastByte},
    {"FlattenRoomEnough", Path::kFlattening, Room::kPlenty},
    {"ConvertAacNoRoom", Path::kConversion, Room::kNone, kAac},
    {"ConvertAacHalfway", Path::kConversion, Room::kHalfwayThroughEnd, kAac},
    {"ConvertAacLastByte", Path::kConversion, Room::kAllButTheLastByte, kAac},
    {"ConvertAacRoomEnough", Path::kConversion, Room::kPlenty, kAac},
    {"ConvertPcmNoRoom", Path::kConversion, Room::kNone, kPcm},
    {"ConvertPcmHalfway", Path::kConversion, Room::kHalfwayThroughEnd, kPcm},
    {"ConvertPcmLastByte", Path::kConversion, Room::kAllButTheLastByte, kPcm},
    {"ConvertPcmRoomEnough", Path::kConversion, Room::kPlenty, kPcm},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Whether a mount made here could show up in another mount namespace: some mount of this
// namespace, or of the first process's (which holds the mount a chroot's root lies on, hidden
// from this one), is shared. Unknown counts as yes.
bool AnyMountPropagates() {
  for (const char* table : {"/proc/self/mountinfo", "/proc/1/mountinfo"}) {
    std::ifstream in(table);
    if (!in) return true;
    for (std::string line; std::getline(in, line);) {
      // The optional fields, where "shared:N" stands, come before the " - " separator.
      if (line.substr(0, line.find(" - ")).find(" shared:") != std::string::npos) return true;
    }
  }
  return false;
}

// A mount namespace of the process's own, in which a tmpfs mounted for a test stays private
// and goes away with the process however it ends. When "/" is a mount point (a machine's own
// root) every mount is made private; when it is not (a chroot), a mount is private anyway where
// no mount propagates, and the tests skip where one does.
bool OwnMountNamespace(std::string* why) {
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("no mount namespace of our own: ") + std::strerror(errno);
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  if (!AnyMountPropagates()) return true;
  *why = "/ is not a mount point and mounts here propagate to other namespaces";
  return false;
}
void PrintTo(Medium m, std::ostream* out) { *out << (m == Medium::kTmpfs ? "tmpfs" : "file size limit"); }

class FullDisk : public LibraryFixture, public ::testing::WithParamInterface<std::tuple<Case, Medium>> {
 protected:
  // The tmpfs is mounted in a mount namespace of the test's own, so that it goes away with
  // the process however that ends; it is unmounted at the end of each test as well.
  void SetUp() override {
    LibraryFixture::SetUp();
    const auto& [c, medium] = GetParam();
    medium_ = medium;
    // No display: a conversion takes its settings from the environment, never from a dialog.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QUORVEL_SOUND_SETTINGS");
    if (c.settings) {
      setenv("QUORVEL_SOUND_SETTINGS", c.settings, 1);
      // A few seconds of stereo noise as MP3, outside the small medium.
      source_ = dir_.File("source.mp3");
      ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i anoisesrc=d=" + std::to_string(kConvertSeconds) +
                             ":a=0.5 -ac 2 -ar 44100 -b:a 192k -y '" + source_ + "' >/dev/null 2>&1")
                                .c_str()),
                0);
    }
    if (medium_ == Medium::kTmpfs) {
      if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; the file size limit rows cover this";
      static std::string why;
      if (!namespaced_ && why.empty()) namespaced_ = OwnMountNamespace(&why);
      if (!namespaced_) GTEST_SKIP() << why;
      disk_ = dir_.File("disk");
      ASSERT_TRUE(fs::create_directory(disk_));
      const std::string options = "size=" + std::to_string(kDiskBytes);
      ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
      mounted_ = true;
    } else {
      disk_ = dir_.File("disk");
      ASSERT_TRUE(fs::create_directory(disk_));
    }
    // A noise sound as MP3, long enough that its copy outgrows the movie writer's buffer, and
    // a movie finished before the disk fills up.
    sound_ = disk_ + "/noise.mp3";
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i anoisesrc=d=40:a=0.5 -ac 1 -ar 44100 -b:a 192k -y '" + sound_ +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    finished_ = disk_ + "/finished.mov";
    ASSERT_EQ(Record(finished_, "", kShortCount).firstFailure, Step::kNone);
    finishedBytes_ = Contents(finished_);
    ASSERT_EQ(DecodedFrames(finished_), kShortCount);
  }

  void TearDown() override {
    unsetenv("QUORVEL_SOUND_SETTINGS");
    if (mounted_) {
      EXPECT_EQ(umount2(disk_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    LibraryFixture::TearDown();
  }

  // The smallest room, on this medium, in which a file of this size fits.
  std::uintmax_t Need(std::uintmax_t bytes) const {
    return medium_ == Medium::kTmpfs ? (bytes + kPage - 1) / kPage * kPage : bytes;
  }

  // Leaves room bytes (rounded down to whole pages on the tmpfs) for what the run writes.
  void LeaveRoom(std::uintmax_t room) {
    if (medium_ != Medium::kTmpfs) {
      room_ = room;
      return;
    }
    struct statvfs info {};
    ASSERT_EQ(statvfs(disk_.c_str(), &info), 0);
    const std::uintmax_t available = std::uintmax_t(info.f_bavail) * info.f_frsize;
    ASSERT_GE(available, room);
    const int fd = open((disk_ + "/filler").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const auto filler = static_cast<off_t>((available - room) / kPage * kPage);
    if (filler > 0) {
      ASSERT_EQ(posix_fallocate(fd, 0, filler), 0);
    }
    close(fd);
    ASSERT_EQ(statvfs(disk_.c_str(), &info), 0);
    room_ = std::uintmax_t(info.f_bavail) * info.f_frsize;
  }

  void FreeRoom() {
    std::error_code ignored;
    fs::remove(disk_ + "/filler", ignored);
  }

  // Runs what on the small medium: in process on the tmpfs, in a child with the file size
  // limit otherwise (a limit set in the test process would hold for everything it writes).
  template <typename F>
  Outcome Constrained(F what) {
    if (medium_ == Medium::kTmpfs) return what();
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = room_;
      setrlimit(RLIMIT_FSIZE, &limit);
      const Outcome o = what();
      const bool sent = write(fds[1], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
      _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    Outcome o;
    const bool got = read(fds[0], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run died, status " << status;
    return o;
  }

  TempDir dir_;
  Medium medium_ = Medium::kTmpfs;
  std::string disk_, sound_, source_, finished_, finishedBytes_;
  std::uintmax_t room_ = 0;
  bool mounted_ = false;
  static bool namespaced_;
};

bool FullDisk::namespaced_ = false;

TEST_P(FullDisk, TheCallThatMeetsItReportsItAndWhatWasFinishedStays) {
  const Case& c = std::get<0>(GetParam());
  const std::string target = disk_ + "/target.mov";
  const std::string sound = c.path == Path::kRecordingWithSound ? sound_ : "";

  // With room to spare: the sizes after each step, which the room left is set against.
  std::uintmax_t afterFrames = 0, afterSound = 0, afterEnd = 0;
  std::string original;
  if (c.path == Path::kFlattening) {
    const Outcome recorded = Record(target, sound_);
    ASSERT_EQ(recorded.firstFailure, Step::kNone);
    original = Contents(target);
    const std::string copy = dir_.File("copy.mov");
    fs::copy_file(target, copy);
    ASSERT_EQ(Flatten(copy).firstFailure, Step::kNone);
    afterEnd = SizeOf(copy);
  } else if (c.path == Path::kConversion) {
    ASSERT_EQ(Convert(source_, target).convertResult, 1);
    ASSERT_TRUE(LooksFinished(target));
    ASSERT_NEAR(DecodedSoundSeconds(target), kConvertSeconds, 0.1);
    afterEnd = SizeOf(target);
    fs::remove(target);
  } else {
    const Outcome spare = Record(target, sound);
    ASSERT_EQ(spare.firstFailure, Step::kNone);
    ASSERT_EQ(DecodedFrames(target), kFrameCount);
    fs::remove(target);
    afterFrames = spare.afterFrames;
    afterSound = spare.afterSound;
    afterEnd = spare.afterEnd;
  }
  ASSERT_GT(afterEnd, 0u);

  // The room left, at the medium's granularity, and the step that then needs more.
  const std::uintmax_t unit = medium_ == Medium::kTmpfs ? kPage : 1;
  auto between = [&](std::uintmax_t low, std::uintmax_t high) {
    return (Need(low) + (Need(high) - Need(low)) / 2) / unit * unit;
  };
  std::uintmax_t room = 0;
  switch (c.room) {
    case Room::kNone:
      room = 0;
      break;
    case Room::kHalfwayThroughFrames:
      room = between(0, afterFrames);
      break;
    case Room::kHalfwayThroughSound:
      room = between(afterFrames, afterSound);
      break;
    case Room::kHalfwayThroughEnd:
      room = between(afterSound, afterEnd);
      break;
    case Room::kAllButTheLastByte:
      room = Need(afterEnd) - unit;
      break;
    case Room::kPlenty:
      room = Need(afterEnd) + 64 * unit;
      break;
  }
  Step meets = Step::kNone;
  if (c.path == Path::kFlattening) {
    if (room < Need(afterEnd)) meets = Step::kFlatten;
  } else if (c.path == Path::kConversion) {
    if (room < Need(afterEnd)) meets = Step::kConvert;
  } else if (room < Need(afterFrames)) {
    meets = Step::kFrames;
  } else if (room < Need(afterSound)) {
    meets = Step::kSound;
  } else if (room < Need(afterEnd)) {
    meets = Step::kEnd;
  }
  LeaveRoom(room);

  const Outcome o = Constrained([&] {
    switch (c.path) {
      case Path::kFlattening:
        return Flatten(target);
      case Path::kConversion:
        return Convert(source_, target);
      default:
        return Record(target, sound);
    }
  });
  FreeRoom();
  RecordProperty("room", std::to_string(room_));
  // A conversion reports no failure: what it left is recorded below instead.
  if (c.path != Path::kConversion) RecordProperty("first_failure", StepName(o.firstFailure));
  RecordProperty("expected_failure", StepName(meets));
  RecordProperty("sizes",
                 std::to_string(afterFrames) + " " + std::to_string(afterSound) + " " + std::to_string(afterEnd));

  if (c.path == Path::kConversion) {
    // The host is told nothing either way: result 1 and the last error left as it was.
    EXPECT_EQ(o.convertResult, 1);
    EXPECT_EQ(o.firstError, 0);
    RecordProperty("left", fs::exists(target) ? std::to_string(SizeOf(target)) : "none");
    if (meets == Step::kNone) {
      EXPECT_TRUE(LooksFinished(target));
      EXPECT_NEAR(DecodedSoundSeconds(target), kConvertSeconds, 0.1);
    } else {
      // What a failed conversion leaves is no finished movie.
      EXPECT_FALSE(fs::exists(target)) << "a failed conversion left " << SizeOf(target) << " bytes";
    }
  } else if (meets == Step::kNone) {
    EXPECT_EQ(o.firstFailure, Step::kNone) << "error " << o.firstError;
  } else {
    // The failure is the disk's, reported no later than by the step that needed the room,
    // and, for the steps after the frames, by that step itself.
    EXPECT_EQ(o.firstError, dskFulErr) << "first failure at " << StepName(o.firstFailure) << ", expected at "
                                       << StepName(meets);
    if (meets == Step::kFrames) {
      EXPECT_TRUE(o.firstFailure == Step::kFrames || o.firstFailure == Step::kEnd) << StepName(o.firstFailure);
    } else {
      EXPECT_EQ(o.firstFailure, meets);
    }
    if (meets == Step::kSound || meets == Step::kEnd) {
      EXPECT_EQ(o.framesAccepted, kFrameCount);
    }
    if (meets == Step::kSound) {
      EXPECT_EQ(o.soundResult, 0);
    }
    if (meets == Step::kEnd && c.path == Path::kRecordingWithSound) {
      EXPECT_EQ(o.soundResult, 1);
    }
    // A recording cut short finishes nothing: its end reports the failure too.
    if (c.path != Path::kFlattening) {
      EXPECT_NE(o.endError, 0);
    }
  }

  if (c.path == Path::kFlattening) {
    // A flatten that failed leaves the movie as it was and no temporary file; one that
    // succeeded leaves a movie that plays whole.
    if (o.firstFailure != Step::kNone) {
      EXPECT_EQ(Contents(target), original) << "the original movie changed";
      EXPECT_FALSE(fs::exists(target + ".temp.mov"));
    }
    EXPECT_EQ(DecodedFrames(target), kFrameCount);
    EXPECT_TRUE(HasSound(target));
  } else if (c.path == Path::kConversion) {
    // Checked above.
  } else if (o.firstFailure == Step::kNone) {
    EXPECT_EQ(DecodedFrames(target), kFrameCount);
    EXPECT_EQ(HasSound(target), !sound.empty());
  } else if (fs::exists(target)) {
    // What a failed recording leaves, if anything, holds no more than the frames it took
    // and reads without an error: no half-written movie.
    const int frames = DecodedFrames(target);
    EXPECT_GE(frames, 0) << "a failed recording left a file that does not read";
    EXPECT_LE(frames, o.framesAccepted);
  }
  EXPECT_EQ(Contents(finished_), finishedBytes_) << "the movie finished before changed";
  EXPECT_EQ(DecodedFrames(finished_), kShortCount);

  // With room again, the library converts or records as before.
  fs::remove(target);
  const std::string again = disk_ + "/again.mov";
  if (c.path == Path::kConversion) {
    EXPECT_EQ(Convert(source_, again).convertResult, 1);
    EXPECT_TRUE(LooksFinished(again));
    EXPECT_NEAR(DecodedSoundSeconds(again), kConvertSeconds, 0.1);
    return;
  }
  const Outcome next = Record(again, sound, kShortCount);
  EXPECT_EQ(next.firstFailure, Step::kNone) << "error " << next.firstError;
  EXPECT_EQ(DecodedFrames(again), kShortCount);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Case, Medium>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Medium::kTmpfs ? "OnTmpfs" : "UnderFileSizeLimit");
}

INSTANTIATE_TEST_SUITE_P(Paths, FullDisk,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Medium::kTmpfs, Medium::kFileSizeLimit)),
                         CaseName);

}  // namespace
