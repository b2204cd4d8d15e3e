// SelectCodecParams for real: the dialog helper on a private Xvfb, driven by xdotool, and
// the same call with no display at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "XvfbSession.h"
#include "frame/Logging.h"
#include "platform/testing/DialogProbe.h"
#include "platform/testing/Peers.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

using namespace quorvel;

namespace {

using dialogtest::WaitFor;

using dialogtest::Xdotool;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 160;
constexpr int kHeight = 120;

// A test image with detail in it, so that quality shows: colour gradients under a fine
// checker of light and dark (detail in brightness, which the encoder keeps at full size).
std::vector<std::uint8_t> DetailedFrame(int width, int height) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      const int light = ((x / 2) + (y / 2)) % 2 == 0 ? 40 : -40;
      const int base[3] = {60 + x * 120 / width, 70 + y * 110 / height, 180 - x * 100 / width};
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + light, 0, 255));
      p[3] = 0;
    }
  }
  return frame;
}

std::atomic<int> gCallbacks{0};
void QUORVEL_CALL CountCallback() { ++gCallbacks; }

bool HasPreview(CodecQ quality) {
  for (const DialogPreviewReport& r : DialogProbeSnapshot().previews) {
    if (r.quality == quality) return true;
  }
  return false;
}

// Drives the dialog from a thread of its own while the test's thread sits in
// SelectCodecParams. Whatever happens, the dialog is closed within the time allowed: by
// Escape first, then by ending the helper (which the library started for this test).
class Driver {
 public:
  explicit Driver(std::function<bool(const std::string& window)> script) : script_(std::move(script)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Driver() { Finish(); }
  // Waits for the script to end; whether it did all it meant to.
  bool Finish() {
    if (thread_.joinable()) thread_.join();
    return succeeded_;
  }
  const std::string& failure() const { return failure_; }

 private:
  void Run() {
    if (!WaitFor([] { return DialogProbeSnapshot().window != 0; }, 20000)) {
      failure_ = "no dialog window";
    } else {
      const std::string window = std::to_string(DialogProbeSnapshot().window);
      Xdotool({"windowfocus", "--sync", window});
      succeeded_ = script_(window);
      if (!succeeded_ && failure_.empty()) failure_ = "script failed";
    }
    // Close the dialog if the script left it up.
    if (!WaitFor([] { return DialogProbeSnapshot().helperPid == 0; }, 5000)) {
      Xdotool({"key", "Escape"});
      if (!WaitFor([] { return DialogProbeSnapshot().helperPid == 0; }, 5000)) {
        const pid_t pid = DialogProbeSnapshot().helperPid;
        if (pid > 0) kill(pid, SIGKILL);
      }
    }
  }

  std::function<bool(const std::string&)> script_;
  std::thread thread_;
  bool succeeded_ = false;
  std::string failure_;
};

bool Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"key", "--delay", "40"};
  args.insert(args.end(), keys.begin(), keys.end());
  return Xdotool(args);
}
bool Type(const std::string& text) { return Xdotool({"type", "--delay", "40", text}); }

SInt32 Int32Property(ComponentPropertyID id) {
  SInt32 value = -1;
  ByteCount used = 0;
  ICMCompressionSessionOptionsGetProperty(libraryState.sessionOptions, kQTPropertyClass_ICMCompressionSessionOptions,
                                          id, sizeof value, &value, &used);
  return value;
}

struct Limits {
  ByteCount size = 0;
  ICMDataRateLimit records[2] = {};
};
Limits DataRateLimits() {
  Limits limits;
  ICMCompressionSessionOptionsGetProperty(libraryState.sessionOptions, kQTPropertyClass_ICMCompressionSessionOptions,
                                          kICMCompressionSessionOptionsPropertyID_DataRateLimits, sizeof limits.records,
                                          limits.records, &limits.size);
  return limits;
}

ICMMultiPassStorageRef Storage() {
  ICMMultiPassStorageRef storage = nullptr;
  ByteCount used = 0;
  ICMCompressionSessionOptionsGetProperty(libraryState.sessionOptions, kQTPropertyClass_ICMCompressionSessionOptions,
                                          kICMCompressionSessionOptionsPropertyID_MultiPassStorage, sizeof storage,
                                          &storage, &used);
  return storage;
}

std::vector<std::string> ExpectedLines(bool accepted) {
  return {std::string(LogName::SelectCodecParams) + " enter",
          std::string(LogName::GrabCSessionOptionsFromStdCompression) + " enter",
          std::string(LogName::GrabCSessionOptionsFromStdCompression) + " exit",
          std::string(LogName::SelectCodecParams) + (accepted ? " exit with true" : " exit with false")};
}

class SettingsDialogTest : public LibraryFixture {
 protected:
  void SetUp() override {
    if (!dialogtest::Installed("Xvfb") || !dialogtest::Installed("xdotool")) {
      QUORVEL_PEER_MISSING("Xvfb and xdotool are needed (scripts/install-deps.sh installs them)");
    }
    LibraryFixture::SetUp();
    xvfb_ = std::make_unique<dialogtest::XvfbSession>();
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    ResetDialogProbe();
    gCallbacks = 0;
    ASSERT_EQ(InitializeQT(), 1);
    frame_ = DetailedFrame(kWidth, kHeight);
    Lines().clear();
  }
  void TearDown() override {
    LibraryFixture::TearDown();
    xvfb_.reset();
  }

  int Select(DialogCallback callback) {
    return SelectCodecParams(nullptr, nullptr, kWidth, kHeight, frame_.data(), nullptr, callback);
  }

  std::unique_ptr<dialogtest::XvfbSession> xvfb_;
  std::vector<std::uint8_t> frame_;
};

// Enter accepts the defaults the component derives from the test image; with a callback
// every event the helper forwarded reached the host once, with none no event is forwarded.
TEST_F(SettingsDialogTest, EnterAcceptsTheDefaultsWithOrWithoutCallback) {
  for (DialogCallback callback : {static_cast<DialogCallback>(CountCallback), static_cast<DialogCallback>(nullptr)}) {
    SCOPED_TRACE(callback != nullptr ? "with callback" : "without callback");
    ResetDialogProbe();
    gCallbacks = 0;
    Lines().clear();
    Driver driver([](const std::string&) { return Keys({"Return"}); });
    EXPECT_EQ(Select(callback), 1);
    EXPECT_EQ(GetLastErrorQT(), 0);
    ASSERT_NE(libraryState.sessionOptions, nullptr);
    ICMCompressionSessionOptionsRef o = libraryState.sessionOptions;
    EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_Quality), static_cast<SInt32>(codecNormalQuality));
    EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate), 0);
    EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_AverageDataRate), 0);
    EXPECT_EQ(DataRateLimits().size, 0u);
    EXPECT_EQ(ICMCompressionSessionOptionsGetMaxKeyFrameInterval(o), 0);
    EXPECT_TRUE(ICMCompressionSessionOptionsGetAllowTemporalCompression(o));
    EXPECT_TRUE(ICMCompressionSessionOptionsGetAllowFrameReordering(o));
    EXPECT_TRUE(ICMCompressionSessionOptionsGetDurationsNeeded(o));
    EXPECT_EQ(Storage(), nullptr);
    EXPECT_EQ(TakeLines(), ExpectedLines(true));
    const DialogProbeState probe = DialogProbeSnapshot();
    EXPECT_EQ(probe.helpersStarted, 1);
    if (callback != nullptr) {
      // At least the key press and release of Enter, each passed on exactly once.
      EXPECT_GE(gCallbacks.load(), 2);
      EXPECT_EQ(gCallbacks.load(), probe.eventsForwarded);
    } else {
      EXPECT_EQ(probe.eventsForwarded, 0);
    }
    // The session made next takes those options, and consumes them.
    EXPECT_EQ(CreateCompressionSession(kWidth, kHeight), 1);
    EXPECT_EQ(CreateCompressionSession(kWidth, kHeight), 0);
    DestroyCompressionSession();
    EXPECT_TRUE(driver.Finish()) << driver.failure();
  }
}

TEST_F(SettingsDialogTest, EscapeCancelsAndLeavesNoOptions) {
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  Lines().clear();
  Driver driver([](const std::string&) { return Keys({"Escape"}); });
  EXPECT_EQ(Select(CountCallback), 0);
  EXPECT_EQ(GetLastErrorQT(), 0);
  EXPECT_EQ(libraryState.sessionOptions, nullptr);
  EXPECT_EQ(TakeLines(), ExpectedLines(false));
  EXPECT_EQ(CreateCompressionSession(kWidth, kHeight), 0);
  EXPECT_TRUE(driver.Finish()) << driver.failure();
}

// The settings chosen by keyboard alone reach the recording: key frames every 30 frames and
// a data rate held under 2000 kbit/s, over several passes.
TEST_F(SettingsDialogTest, ChosenSettingsReachTheRecording) {
  Driver driver([](const std::string&) {
    return Keys({"alt+q", "End"}) && Keys({"alt+e", "ctrl+a"}) && Type("30") && Keys({"alt+t", "ctrl+a"}) &&
           Type("2000") && Keys({"Tab", "alt+m"}) && WaitFor([] { return HasPreview(codecMaxQuality); }, 20000) &&
           Keys({"Return"});
  });
  ASSERT_EQ(Select(CountCallback), 1);
  ASSERT_TRUE(driver.Finish()) << driver.failure();
  EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_Quality), static_cast<SInt32>(codecMaxQuality));
  EXPECT_EQ(ICMCompressionSessionOptionsGetMaxKeyFrameInterval(libraryState.sessionOptions), 30);
  const Limits limits = DataRateLimits();
  ASSERT_EQ(limits.size, sizeof(ICMDataRateLimit));
  EXPECT_EQ(limits.records[0].dataSize, 250000);
  EXPECT_EQ(limits.records[0].dataDuration, 1.0f);
  EXPECT_NE(Storage(), nullptr);

  // Record three seconds at 30 frames per second with those options.
  TempDir dir;
  const std::string path = dir.File("chosen.mov");
  const int width = 320, height = 240, frames = 90;
  ASSERT_EQ(CreateCompressionSession(width, height), 1);
  ASSERT_EQ(CreateMovieFileQT(const_cast<char*>(path.c_str())), 1);
  ASSERT_EQ(BeginMediaEditsQT(0), 1);
  ASSERT_EQ(MultipassYES(), 1);
  int passes = 0;
  for (bool again = true; again && passes < 4; ++passes) {
    ASSERT_EQ(BeginPassQT(), 1);
    for (int i = 0; i < frames; ++i) {
      std::vector<std::uint8_t> pixels = HostFrame(width, height, i);
      // Fresh noise in every frame: at Best quality it would need far more than the limit.
      std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(i) * 7919u;
      for (std::size_t k = 0; k < pixels.size(); k += 2) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        pixels[k] = static_cast<std::uint8_t>(pixels[k] / 2 + (state & 0x7F));
      }
      ASSERT_EQ(CompressFrame(i * 1000 / 30, 33, pixels.data()), 1);
    }
    again = AnotherPassRequired() != 0;
  }
  EndMediaEditsQT();
  DestroyCompressionSession();
  EXPECT_GE(passes, 2);

  std::string keyFrames;
  ASSERT_EQ(dialogtest::RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                                    "-of", "csv=p=0", path},
                                   20000, &keyFrames),
            0);
  std::vector<int> keyIndexes;
  std::istringstream lines(keyFrames);
  std::string line;
  for (int index = 0; std::getline(lines, line); ++index) {
    if (line.find('K') != std::string::npos) keyIndexes.push_back(index);
  }
  ASSERT_GE(keyIndexes.size(), 3u);
  for (std::size_t i = 1; i < keyIndexes.size(); ++i) EXPECT_LE(keyIndexes[i] - keyIndexes[i - 1], 30);

  std::string bitRate;
  ASSERT_EQ(dialogtest::RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=bit_rate", "-of", "csv=p=0", path},
                                   20000, &bitRate),
            0);
  const long bitsPerSecond = std::atol(bitRate.c_str());
  std::printf("recording after the dialog: %d passes, %zu key frames in %d frames, %ld bit/s\n", passes,
              keyIndexes.size(), frames, bitsPerSecond);
  EXPECT_GT(bitsPerSecond, 0);
  EXPECT_LE(bitsPerSecond, 2000000);
}

// The preview is the test image through the encoder and back: at Least it is visibly
// further from the test image than at Best.
TEST_F(SettingsDialogTest, PreviewShowsWhatQualityDoes) {
  Driver driver([](const std::string&) {
    return Keys({"alt+q", "Home"}) && WaitFor([] { return HasPreview(codecMinQuality); }, 20000) && Keys({"End"}) &&
           WaitFor([] { return HasPreview(codecMaxQuality); }, 20000) && Keys({"Escape"});
  });
  EXPECT_EQ(Select(nullptr), 0);
  ASSERT_TRUE(driver.Finish()) << driver.failure();
  double least = 0, best = 0;
  std::uint32_t leastBytes = 0, bestBytes = 0;
  for (const DialogPreviewReport& r : DialogProbeSnapshot().previews) {
    if (r.quality == codecMinQuality) least = r.psnr, leastBytes = r.encodedBytes;
    if (r.quality == codecMaxQuality) best = r.psnr, bestBytes = r.encodedBytes;
  }
  std::printf("preview PSNR against the test image: Least %.1f dB (%u bytes), Best %.1f dB (%u bytes)\n", least,
              leastBytes, best, bestBytes);
  EXPECT_GT(best, least + 6) << "Least " << least << " dB, Best " << best << " dB";
  EXPECT_GT(bestBytes, leastBytes);
}

// The GNOME layout: OK and Cancel 12 pixels from the window's edges, OK the default button.
void ExpectGnomeButtons(const DialogProbeState& p) {
  EXPECT_TRUE(p.okIsDefault);
  EXPECT_EQ(p.windowWidth - (p.ok.x + p.ok.width), 12);
  EXPECT_EQ(p.windowHeight - (p.ok.y + p.ok.height), 12);
  EXPECT_EQ(p.windowHeight - (p.cancel.y + p.cancel.height), 12);
  EXPECT_LT(p.cancel.x + p.cancel.width, p.ok.x);
}

// The host's frame rate is the dialog's, also a rate the list does not have; the limit it
// offers follows the frame's size and that rate; the summary speaks of megabytes a minute.
TEST_F(SettingsDialogTest, OpensWithTheHostsRateAndALimitForIt) {
  struct Case {
    Fixed rate;
    SInt32 limitBytes;  // the limit offered, as the options hold it
  };
  // 160 x 120 frames: 0.13 bits a pixel at 30 frames a second is 75 kbit/s, raised to the
  // least the dialog offers (100 kbit/s); at 120 frames 187 kbit/s, offered as 200.
  const Case cases[] = {{30 << 16, 100 * 125}, {37 << 16, 100 * 125}, {120 << 16, 200 * 125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate >> 16);
    ResetDialogProbe();
    ASSERT_EQ(SetCodecParams(nullptr, nullptr, c.rate, 0, 0, 0, 0x200, 0, 0, 0), 1);
    Driver driver([](const std::string&) {
      return WaitFor([] { return !DialogProbeSnapshot().texts.empty(); }, 20000) && Keys({"alt+t", "Return"});
    });
    ASSERT_EQ(Select(nullptr), 1);
    ASSERT_TRUE(driver.Finish()) << driver.failure();
    EXPECT_EQ(Int32Property(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate), c.rate);
    const Limits limits = DataRateLimits();
    ASSERT_EQ(limits.size, sizeof(ICMDataRateLimit));
    EXPECT_EQ(limits.records[0].dataSize, c.limitBytes);
    const DialogProbeState probe = DialogProbeSnapshot();
    ExpectGnomeButtons(probe);
    ASSERT_FALSE(probe.texts.empty());
    EXPECT_NE(probe.texts.back().find("MB per minute"), std::string::npos) << probe.texts.back();
    EXPECT_EQ(probe.texts.back().find("dB"), std::string::npos) << probe.texts.back();
  }
}

// Without a display the dialog fails at once: no helper is started, no window appears.
class HeadlessDialogTest : public LibraryFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(HeadlessDialogTest, FailsWithItsFourLinesAndNoWindow) {
  const char* previous = std::getenv("DISPLAY");
  const std::string saved = previous != nullptr ? previous : "";
  if (GetParam() == nullptr) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", GetParam(), 1);
  }
  ResetDialogProbe();
  ASSERT_EQ(InitializeQT(), 1);
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, 30 << 16, 30, 0, 0, 0x200, 0, 0, 0), 1);
  Lines().clear();
  std::vector<std::uint8_t> frame = DetailedFrame(kWidth, kHeight);
  gCallbacks = 0;
  EXPECT_EQ(SelectCodecParams(nullptr, nullptr, kWidth, kHeight, frame.data(), nullptr, CountCallback), 0);
  EXPECT_EQ(GetLastErrorQT(), 0);
  EXPECT_EQ(libraryState.sessionOptions, nullptr);
  EXPECT_EQ(TakeLines(), ExpectedLines(false));
  EXPECT_EQ(DialogProbeSnapshot().helpersStarted, 0);
  EXPECT_EQ(gCallbacks.load(), 0);
  if (previous != nullptr) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

INSTANTIATE_TEST_SUITE_P(Displays, HeadlessDialogTest,
                         ::testing::Values(static_cast<const char*>(nullptr), "", ":65000", "unix:65000.0"));

// Frames the test bitmap cannot hold are refused before any dialog.
struct RefusedFrame {
  const char* name;
  int width;
  int height;
  bool pixels;
};
class RefusedFrameTest : public LibraryFixture, public ::testing::WithParamInterface<RefusedFrame> {};

TEST_P(RefusedFrameTest, RefusedBeforeAnyDialog) {
  const RefusedFrame& c = GetParam();
  ResetDialogProbe();
  ASSERT_EQ(InitializeQT(), 1);
  Lines().clear();
  std::vector<std::uint8_t> pixels(16);
  EXPECT_EQ(SelectCodecParams(nullptr, nullptr, c.width, c.height, c.pixels ? pixels.data() : nullptr, nullptr,
                              CountCallback),
            0);
  EXPECT_EQ(GetLastErrorQT(), 0);
  EXPECT_EQ(libraryState.sessionOptions, nullptr);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{std::string(LogName::SelectCodecParams) + " enter",
                                                   std::string(LogName::SelectCodecParams) + " exit with false"}));
  EXPECT_EQ(DialogProbeSnapshot().helpersStarted, 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, RefusedFrameTest,
                         ::testing::Values(RefusedFrame{"Empty", 0, 0, true}, RefusedFrame{"NoRows", 4, 0, true},
                                           RefusedFrame{"WiderThanARect", 40000, 1, true},
                                           RefusedFrame{"Negative", -4, 4, true},
                                           RefusedFrame{"NoPixels", 2, 2, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(LibraryFixture, SelectCodecParamsBeforeStartIsRefused) {
  std::vector<std::uint8_t> frame(16);
  EXPECT_EQ(SelectCodecParams(nullptr, nullptr, 2, 2, frame.data(), nullptr, nullptr), 0);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{std::string(LogName::SelectCodecParams) + " enter"});
}

}  // namespace
