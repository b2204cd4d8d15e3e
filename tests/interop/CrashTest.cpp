// A recording that never ends keeps what it recorded: the recorder killed with SIGKILL in the
// middle, and a host that tears the session down before ending the recording, leave a
// fragmented movie whose complete fragments ffmpeg and GStreamer decode frame for frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FragmentTestSupport.h"
#include "quorvel.h"
#include "support/Commands.h"
#include "support/Recorder.h"

namespace {

using quorvel::test::Output;
using quorvel::testing::FileBytes;

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

void WriteBytes(const std::string& path, const std::vector<UInt8>& bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
}

// Frames ffmpeg decodes, and whether it reported any error doing so.
std::size_t FfmpegFrames(const std::string& path, std::string* errors) {
  *errors = Output("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
  std::string out = Output(
      "ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      path + "' 2>/dev/null");
  return static_cast<std::size_t>(std::atol(out.c_str()));
}

// Frames GStreamer decodes (it is given 60 seconds).
std::size_t GstFrames(const std::string& path) {
  std::string out = Output("timeout 60 gst-launch-1.0 -v filesrc location='" + path +
                           "' ! qtdemux ! h264parse ! avdec_h264 ! fakesink silent=false 2>&1");
  std::size_t n = 0;
  const std::string buffer = "last-message = chain";
  for (std::size_t at = out.find(buffer); at != std::string::npos; at = out.find(buffer, at + 1)) ++n;
  return n;
}

// Checks that both peers decode exactly the frames of the complete fragments of path.
void ExpectCompleteFragmentsDecode(const std::string& path, std::size_t atLeast) {
  const std::vector<UInt8> bytes = FileBytes(path);
  const std::size_t complete = SampleCount(CompleteFragments(bytes));
  EXPECT_GE(complete, atLeast);
  std::string errors;
  EXPECT_EQ(FfmpegFrames(path, &errors), complete);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(GstFrames(path), complete);
}

// Top-down BGRA frames, as the recorder reads them: a gradient with a moving bar.
std::vector<std::uint8_t> PipeFrame(int index) {
  std::vector<std::uint8_t> frame(std::size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = frame.data() + (std::size_t(y) * kWidth + x) * 4;
      const bool bar = (x + index * 4) % kWidth < 16;
      p[0] = bar ? 255 : std::uint8_t(x);
      p[1] = bar ? 255 : std::uint8_t(y);
      p[2] = std::uint8_t(index * 3);
      p[3] = 255;
    }
  }
  return frame;
}

// The file the recorder writes in dir: the output path itself, or the private file beside it
// that replaces the path once the movie is finished.
std::string RecordingIn(const TempDir& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) return entry.path().string();
  return dir.File("none");
}

// The recorder reads frames from a pipe at about 30 a second and is killed once three
// fragments are in its file.
TEST(CrashTest, KilledRecorderLeavesItsCompleteFragments) {
  TempDir dir;
  const std::string out = dir.File("killed.mov");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipeFds[0], 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execl(QUORVEL_CLI, QUORVEL_CLI, "record", "--quiet", "--size", "320x240", "--fps", "30", "--keyframes", "30",
          out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[0]);
  signal(SIGPIPE, SIG_IGN);
  std::size_t fragments = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 3000 && fragments < 3 && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::vector<std::uint8_t> frame = PipeFrame(i);
    if (write(pipeFds[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (i % 10 == 0) fragments = CompleteFragments(FileBytes(RecordingIn(dir))).size();
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipeFds[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder ended before it was killed";
  ASSERT_GE(fragments, 3u);
  const std::string path = RecordingIn(dir);

  const std::vector<UInt8> killed = FileBytes(path);
  const std::vector<TopBox> boxes = TopLevelBoxes(killed);
  EXPECT_EQ(CountBoxes(boxes, FOUR_CHAR_CODE("moov")), 1u);
  ExpectCompleteFragmentsDecode(path, 90);
  // The first 'moov' starts the track at the first displayed frame, as the finished movie does.
  EXPECT_EQ(Output("ffprobe -v quiet -show_entries packet=pts -of csv=p=0 '" + path + "' | sort -n | head -n 1"),
            "0\n");

  // The same file cut at the end of each fragment, and in the middle of the data after it.
  const std::string cut = dir.File("cut.mov");
  for (const TopBox& b : boxes) {
    if (b.type != FOUR_CHAR_CODE("moof") || !b.complete) continue;
    SCOPED_TRACE("cut after the fragment at " + std::to_string(b.offset));
    WriteBytes(cut, killed, b.offset + b.size);
    ExpectCompleteFragmentsDecode(cut, 30);
    if (b.offset + b.size + 1000 < killed.size()) {
      WriteBytes(cut, killed, b.offset + b.size + 1000);
      ExpectCompleteFragmentsDecode(cut, 30);
    }
  }
}

// A recording that ends normally is one plain movie: one 'moov' at the end, no fragment at
// the top level, every frame decoded by both peers.
TEST(CrashTest, FinishedRecordingIsOnePlainMovie) {
  TempDir dir;
  const std::string path = dir.File("finished.mov");
  RecordingPlan plan;
  plan.width = kWidth;
  plan.height = kHeight;
  plan.frames = 150;
  std::string failed;
  ASSERT_TRUE(RecordMovie(plan, path, &failed)) << failed;
  const std::vector<TopBox> boxes = TopLevelBoxes(FileBytes(path));
  std::vector<OSType> types;
  for (const TopBox& b : boxes) types.push_back(b.type);
  EXPECT_EQ(types, (std::vector<OSType>{FOUR_CHAR_CODE("ftyp"), FOUR_CHAR_CODE("wide"), FOUR_CHAR_CODE("mdat"),
                                        FOUR_CHAR_CODE("moov")}));
  std::string errors;
  EXPECT_EQ(FfmpegFrames(path, &errors), 150u);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(GstFrames(path), 150u);
}

// Records 90 frames through the exports, then tears down out of order: the session goes
// first, so the end of the recording is refused at its guard.
void RecordAndTearDownOutOfOrder(const std::string& path) {
  InitializeQT();
  SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0);
  CreateCompressionSession(kWidth, kHeight);
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  CreateMovieFileQT(name.data());
  BeginMediaEditsQT(0);
  for (int i = 0; i < 90; ++i) {
    std::vector<std::uint8_t> frame = HostFrame(kWidth, kHeight, i);
    CompressFrame(i * 33, 33, frame.data());
  }
  AnotherPassRequired();
  DestroyCompressionSession();
  EndMediaEditsQT();
  UninitializeQT();
}

// While the process lives, the file holds the complete fragments; when it exits normally the
// open one is completed too, so every frame the session gave is in the file.
TEST(CrashTest, TeardownOutOfOrderKeepsTheFrames) {
  TempDir dir;
  const std::string path = dir.File("teardown.mov");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    freopen("/dev/null", "w", stderr);  // a sanitizer build reports the movie left open
    RecordAndTearDownOutOfOrder(path);
    ExpectCompleteFragmentsDecode(path, 60);
    std::exit(::testing::Test::HasFailure() ? 3 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // (A sanitizer build may end the child with its leak report, after the exit handlers.)
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the fragments while the process lived did not decode";
  ExpectCompleteFragmentsDecode(path, 90);
  EXPECT_EQ(SampleCount(CompleteFragments(FileBytes(path))), 90u);
}

}  // namespace
