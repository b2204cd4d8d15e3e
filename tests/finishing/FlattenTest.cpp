// FlattenMovieQT through the C interface: a finished recording (with its sound) becomes one
// self-contained movie with its header first, that ffmpeg and GStreamer play with every
// frame and sample; the failures leave the movie file as it was.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FileByteStream.h"
#include "MovieReader.h"
#include "platform/Files.h"
#include "platform/Movies.h"
#include "support/Commands.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

OSErr QTSave_FlattenMovie(Movie source, FSSpec* target);

namespace {

using quorvel::test::Contents;
using quorvel::test::Output;
using quorvel::test::Shell;

using namespace quorvel::movie;

constexpr char kEnter[] = "?FlattenMovieQT@@YGHPAD@Z enter";
constexpr char kExit[] = "?FlattenMovieQT@@YGHPAD@Z exit";
constexpr char kSaveEnter[] = "?QTSave_FlattenMovie@@YAFPAPAUMovieType@@PAUFSSpec@@@Z enter";
const std::string kSaveExit = "?QTSave_FlattenMovie@@YAFPAPAUMovieType@@PAUFSSpec@@@Z exit err=";

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// What ffmpeg decodes: the video's frame times and a checksum of its pixels, and the sound's
// samples.
struct Decoded {
  std::string frames;
  std::string sound;
};

Decoded Decode(const std::string& path) {
  return {Output("ffmpeg -v error -i '" + path + "' -map 0:v:0 -f framemd5 -"),
          Output("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f f32le -")};
}

class FlattenTest : public LibraryFixture {
 protected:
  // A finished recording of 30 frames with a two-second PCM sound track.
  std::string Recording(const std::string& name = "rec.mov") {
    const std::string sound = dir_.File("tone.mov");
    if (!Exists(sound)) {
      EXPECT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=frequency=330:duration=2 -c:a pcm_s16le '" + sound + "'"));
    }
    const std::string path = dir_.File(name);
    RecordingPlan plan;
    plan.frames = 30;
    plan.beforeEnd = [&] { return AddMP3FileAsTrack(const_cast<char*>(sound.c_str())) == 1; };
    EXPECT_TRUE(RecordMovie(plan, path));
    return path;
  }

  int Flatten(const std::string& path) {
    if (InitializeQT() == 0) return -1;
    Lines().clear();
    int result = FlattenMovieQT(const_cast<char*>(path.c_str()));
    error_ = GetLastErrorQT();
    lines_ = Lines();
    UninitializeQT();
    return result;
  }

  TempDir dir_;
  int error_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(FlattenTest, RecordingBecomesOneMovieWithItsHeaderFirst) {
  const std::string path = Recording();
  const Decoded before = Decode(path);
  ASSERT_FALSE(before.frames.empty());
  ASSERT_GT(before.sound.size(), 2u * 44100 * 4 - 64);

  EXPECT_EQ(Flatten(path), 1);
  EXPECT_EQ(error_, 0);
  EXPECT_EQ(lines_, (std::vector<std::string>{kEnter, kSaveEnter, kSaveExit + "0", kExit}));
  EXPECT_FALSE(Exists(path + ".temp.mov"));

  // Top level: ftyp, moov, mdat, in that order and nothing else.
  MovieInfo info;
  std::unique_ptr<FileByteStream> stream;
  ASSERT_EQ(FileByteStream::OpenForReading(path, &stream), noErr);
  ASSERT_EQ(ReadMovie(*stream, &info), noErr);
  std::vector<std::string> top;
  for (const AtomNode& atom : info.atoms) top.push_back(FourCCText(atom.type));
  EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  ASSERT_EQ(info.tracks.size(), 2u);
  // Interleaved: each track's data comes in several chunks, not in one block per track.
  EXPECT_GT(info.tracks[0].chunkCount, 1u);
  EXPECT_GT(info.tracks[1].chunkCount, 1u);

  // Every frame with its time and every sample survive.
  const Decoded after = Decode(path);
  EXPECT_EQ(after.frames, before.frames);
  EXPECT_EQ(after.sound, before.sound);
  for (const char* pad : {"video_0", "audio_0"}) {
    EXPECT_TRUE(Shell("timeout 120 gst-launch-1.0 -q filesrc location='" + path + "' ! qtdemux name=d d." + pad +
                      " ! decodebin ! fakesink"))
        << pad;
  }
}

// The checksum of each decoded frame (framemd5's last column), in order.
std::vector<std::string> FrameSums(const std::string& framemd5) {
  std::vector<std::string> sums;
  std::size_t at = 0;
  while (at < framemd5.size()) {
    std::size_t end = framemd5.find('\n', at);
    if (end == std::string::npos) end = framemd5.size();
    const std::string line = framemd5.substr(at, end - at);
    if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
    at = end + 1;
  }
  return sums;
}

// Fragmented movies written by ffmpeg become plain movies with every frame, starting at 0,
// and the sound keeps every packet.
TEST_F(FlattenTest, FragmentedMoviesBecomePlainMovies) {
  const char* const forms[] = {
      "-movflags frag_keyframe+empty_moov",
      "-movflags frag_keyframe+empty_moov+default_base_moof",
      "-frag_duration 200000 -movflags empty_moov+default_base_moof+negative_cts_offsets",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const std::string path = dir_.File("fragmented.mp4");
    ASSERT_TRUE(
        Shell("ffmpeg -y -v error -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=r=16000 -t 2 "
              "-c:v libx264 -g 12 -c:a aac -b:a 24k " +
              std::string(form) + " '" + path + "'"));
    const std::vector<std::string> before =
        FrameSums(Output("ffmpeg -v error -i '" + path + "' -f framemd5 -map 0:v -"));
    const std::string soundPackets =
        "ffprobe -v error -select_streams a -count_packets -show_entries "
        "stream=nb_read_packets -of csv=p=0 '" +
        path + "'";
    const std::string packetsBefore = Output(soundPackets);
    ASSERT_EQ(before.size(), 50u);

    ASSERT_EQ(Flatten(path), 1);
    EXPECT_EQ(error_, 0);
    MovieInfo info;
    std::unique_ptr<FileByteStream> stream;
    ASSERT_EQ(FileByteStream::OpenForReading(path, &stream), noErr);
    ASSERT_EQ(ReadMovie(*stream, &info), noErr);
    std::vector<std::string> top;
    for (const AtomNode& atom : info.atoms) top.push_back(FourCCText(atom.type));
    EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
    EXPECT_EQ(FrameSums(Output("ffmpeg -v error -i '" + path + "' -f framemd5 -map 0:v -")), before);
    EXPECT_EQ(Output(soundPackets), packetsBefore);
    EXPECT_EQ(Output("ffprobe -v error -select_streams v -show_entries stream=start_time -of csv=p=0 '" + path + "'"),
              "0.000000\n");
    EXPECT_TRUE(Shell("timeout 120 gst-launch-1.0 -q filesrc location='" + path +
                      "' ! qtdemux name=d d.video_0 ! decodebin ! fakesink"));
  }
}

// Files the call refuses: result 0, the error of the call that met it, the file untouched
// and no temporary file.
struct Refusal {
  const char* name;
  int error;
};

class FlattenRefusalTest : public FlattenTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FlattenRefusalTest, RefusedAndUntouched) {
  const std::string name = GetParam().name;
  std::string path = dir_.File("movie.mov");
  if (name == "TextFile") std::ofstream(path) << "not a movie\n";
  // A sound file is no movie file: it is never replaced by a movie under its own name.
  if (name == "SoundFile") {
    path = dir_.File("song.wav");
    ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=1 '" + path + "'"));
  }
  if (name == "TruncatedMovie") {
    path = Recording();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) - 200)), 0);
  }
  if (name == "Directory") {
    path = dir_.File("folder.mov");
    std::filesystem::create_directory(path);
  }
  const std::string before =
      name == "TextFile" || name == "TruncatedMovie" || name == "SoundFile" ? Contents(path) : "";
  EXPECT_EQ(Flatten(path), 0);
  EXPECT_EQ(error_, GetParam().error);
  EXPECT_EQ(lines_, (std::vector<std::string>{kEnter, kExit}));
  if (name == "MissingFile") {
    EXPECT_FALSE(Exists(path));
  } else if (name != "Directory") {
    EXPECT_EQ(Contents(path), before);
  }
  EXPECT_FALSE(Exists(path + ".temp.mov"));
}

INSTANTIATE_TEST_SUITE_P(Files, FlattenRefusalTest,
                         ::testing::Values(Refusal{"MissingFile", fnfErr}, Refusal{"Directory", fnfErr},
                                           Refusal{"TextFile", noMovieFound}, Refusal{"SoundFile", noMovieFound},
                                           Refusal{"TruncatedMovie", badPublicMovieAtom}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(FlattenTest, BeforeStartUpTheOpenFails) {
  const std::string path = Recording();
  const std::string before = Contents(path);
  Lines().clear();
  EXPECT_EQ(FlattenMovieQT(const_cast<char*>(path.c_str())), 0);
  EXPECT_EQ(GetLastErrorQT(), movieToolboxUninitialized);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{kEnter, kExit}));
  EXPECT_EQ(Contents(path), before);
}

TEST_F(FlattenTest, PathTooLongForItsTemporaryNameIsRefusedBeforeOpening) {
  // 251 characters: with ".temp.mov" the name would not fit 260 bytes.
  std::string path = dir_.path() + "/";
  path += std::string(251 - path.size() - 4, 'a') + ".mov";
  ASSERT_EQ(path.size(), 251u);
  EXPECT_EQ(Flatten(path), 0);
  EXPECT_EQ(error_, 0);  // nothing was opened, so nothing failed
  EXPECT_EQ(lines_, (std::vector<std::string>{kEnter, kExit}));
}

// The names the flattened copy could once have taken (the movie's name with ".temp.mov",
// and that name cut to the 255 bytes of a file record) are the user's files: they stay as
// they are, at every path length the call takes, relative or absolute.
TEST_F(FlattenTest, FilesBesideTheMovieStayAsTheyAre) {
  for (std::size_t length : {std::size_t(0), std::size_t(247), std::size_t(250)}) {
    SCOPED_TRACE(length);
    std::string name = "rec.mov";
    if (length > 0) name = std::string(length - dir_.path().size() - 1 - 4, 'a') + ".mov";
    const std::string path = Recording(name);
    ASSERT_TRUE(length == 0 || path.size() == length);
    const std::string whole = path + ".temp.mov";
    const std::string cut = whole.substr(0, std::min<std::size_t>(whole.size(), 255));
    std::vector<std::string> beside = {whole, cut};
    if (whole.size() - dir_.path().size() - 1 > 255) beside = {cut};  // too long a name to make
    for (const std::string& other : beside) std::ofstream(other) << "the user's " << other;
    int result = 0;
    if (length == 0) {
      char previous[4096];
      ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
      ASSERT_EQ(chdir(dir_.path().c_str()), 0);
      result = Flatten(name);
      ASSERT_EQ(chdir(previous), 0);
    } else {
      result = Flatten(path);
    }
    EXPECT_EQ(result, 1);
    for (const std::string& other : beside) EXPECT_EQ(Contents(other), "the user's " + other);
    EXPECT_EQ(Output("ffprobe -v error -show_entries format=nb_streams -of csv=p=0 '" + path + "'"), "2\n");
    EXPECT_EQ(Contents(path).substr(4, 4), "ftyp");
    for (const std::string& other : beside) std::filesystem::remove(other);
    std::filesystem::remove(path);
  }
}

#if !defined(_WIN32)  // Windows has no resource limits (setrlimit) to run into
// What is beside the movie in its folder, apart from the movie and its sound.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "rec.mov" && name != "tone.mov") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A flatten killed while it writes its copy (by the file size limit's signal, at a byte
// that does not depend on timing) leaves the movie as it was and nothing beside it.
TEST_F(FlattenTest, KilledWhileWritingLeavesTheMovieAndNothingElse) {
  const std::string path = Recording();
  const std::string before = Contents(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit small{before.size() / 2, before.size() / 2};
    setrlimit(RLIMIT_FSIZE, &small);
    std::signal(SIGXFSZ, SIG_DFL);
    if (InitializeQT() == 0) _exit(3);
    FlattenMovieQT(const_cast<char*>(path.c_str()));
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(Contents(path), before);
  EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>());
}
#endif

#if !defined(_WIN32)  // Windows has no resource limits (setrlimit) to run into
// A full disk while the flattened copy is written: the movie stays as it was, no temporary
// file claims to be a movie, and the error shows in QTSave_FlattenMovie's line.
TEST_F(FlattenTest, FullDiskKeepsTheOriginal) {
  const std::string path = Recording();
  const std::string before = Contents(path);
  ASSERT_EQ(InitializeQT(), 1);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = before.size() / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Lines().clear();
  const int result = FlattenMovieQT(const_cast<char*>(path.c_str()));
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(GetLastErrorQT(), 0);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{kEnter, kSaveEnter, kSaveExit + std::to_string(dskFulErr), kExit}));
  EXPECT_EQ(Contents(path), before);
  EXPECT_FALSE(Exists(path + ".temp.mov"));
  UninitializeQT();
}
#endif

#if !defined(_WIN32)  // Windows has no FIFOs in its file system
// Inputs that are no file to read now: a FIFO (whose open would wait for a writer for ever)
// given to flattening, adding sound or converting, and a movie still being recorded (its
// writer holds it) are refused at once and stay.
TEST_F(FlattenTest, FifoAndMovieBeingRecordedAreRefusedAtOnce) {
  const std::string fifo = dir_.File("pipe.mov");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Flatten(fifo), 0);
  EXPECT_EQ(error_, fnfErr);
  ASSERT_EQ(InitializeQT(), 1);
  setenv("QUORVEL_SOUND_SETTINGS", "format=twos", 1);
  const std::string converted = dir_.File("converted.mov");
  EXPECT_EQ(ConvertMP3ToAAC(const_cast<char*>(fifo.c_str()), const_cast<char*>(converted.c_str())), 1);
  unsetenv("QUORVEL_SOUND_SETTINGS");
  EXPECT_FALSE(Exists(converted));
  UninitializeQT();

  const std::string path = dir_.File("live.mov");
  RecordingPlan plan;
  plan.frames = 40;
  int during = -2;
  int errorDuring = 0;
  int soundFromFifo = -2;
  int soundError = 0;
  plan.beforeEnd = [&] {
    soundFromFifo = AddMP3FileAsTrack(const_cast<char*>(fifo.c_str()));
    soundError = GetLastErrorQT();
    Lines().clear();
    during = FlattenMovieQT(const_cast<char*>(path.c_str()));
    errorDuring = GetLastErrorQT();
    return true;
  };
  ASSERT_TRUE(RecordMovie(plan, path));
  EXPECT_EQ(soundFromFifo, 0);
  EXPECT_EQ(soundError, fnfErr);
  EXPECT_EQ(during, 0);
  EXPECT_EQ(errorDuring, fBsyErr);
  EXPECT_EQ(Flatten(path), 1);  // finished, it flattens
  EXPECT_EQ(Leftovers(dir_.path()), (std::vector<std::string>{"live.mov", "pipe.mov"}));
}
#endif

}  // namespace
