// The sound settings dialog on a private Xvfb, driven by xdotool, and without a display.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "XvfbSession.h"
#include "platform/testing/DialogProbe.h"
#include "ui/SoundSettingsDialog.h"

namespace {

using quorvel::ui::RunSoundSettingsDialog;
using quorvel::ui::SoundDialogSettings;

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Sends keys once the dialog is up; closes it by ending the helper if it stays up.
std::thread Drive(std::vector<std::string> keys, bool* sent) {
  return std::thread([keys = std::move(keys), sent] {
    if (WaitFor([] { return DialogProbeSnapshot().window != 0; }, 20000)) {
      dialogtest::Xdotool({"windowfocus", "--sync", std::to_string(DialogProbeSnapshot().window)});
      std::vector<std::string> args{"key", "--delay", "40"};
      args.insert(args.end(), keys.begin(), keys.end());
      *sent = dialogtest::Xdotool(args);
    }
    if (!WaitFor([] { return DialogProbeSnapshot().helperPid == 0; }, 10000)) {
      const pid_t pid = DialogProbeSnapshot().helperPid;
      if (pid > 0) kill(pid, SIGKILL);
    }
  });
}

SoundDialogSettings Aac128() {
  SoundDialogSettings s;
  s.format = FOUR_CHAR_CODE("mp4a");
  s.sampleRate = 44100;
  s.channels = 2;
  s.sampleSize = 16;
  s.bitRate = 128000;
  s.quality = 0x60;
  return s;
}

void CountEvent(void* context) { ++*static_cast<int*>(context); }

class SoundDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dialogtest::Installed("Xvfb") || !dialogtest::Installed("xdotool")) {
      GTEST_SKIP() << "Xvfb and xdotool are needed (scripts/install-deps.sh installs them)";
    }
    xvfb_ = std::make_unique<dialogtest::XvfbSession>();
    ASSERT_TRUE(xvfb_->ok());
    ResetDialogProbe();
  }
  std::unique_ptr<dialogtest::XvfbSession> xvfb_;
};

TEST_F(SoundDialogTest, EnterKeepsTheCurrentSettings) {
  bool sent = false;
  std::thread driver = Drive({"Return"}, &sent);
  SoundDialogSettings chosen{};
  int events = 0;
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), &chosen, CountEvent, &events), noErr);
  driver.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(chosen.format, FOUR_CHAR_CODE("mp4a"));
  EXPECT_EQ(chosen.sampleRate, 44100u);
  EXPECT_EQ(chosen.channels, 2);
  EXPECT_EQ(chosen.bitRate, 128000u);
  EXPECT_EQ(chosen.quality, 0x60u);
  EXPECT_GE(events, 2);
  EXPECT_EQ(events, DialogProbeSnapshot().eventsForwarded);
}

// By keyboard alone: Linear PCM (the last format), mono, 24-bit.
TEST_F(SoundDialogTest, KeyboardChoosesFormatChannelsAndSize) {
  bool sent = false;
  std::thread driver = Drive({"alt+f", "End", "alt+h", "Home", "alt+z", "Down", "Return"}, &sent);
  SoundDialogSettings chosen{};
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), &chosen, nullptr, nullptr), noErr);
  driver.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(chosen.format, FOUR_CHAR_CODE("in24"));
  EXPECT_EQ(chosen.channels, 1);
  EXPECT_EQ(chosen.sampleSize, 24);
  EXPECT_EQ(chosen.sampleRate, 44100u);
  EXPECT_EQ(DialogProbeSnapshot().eventsForwarded, 0);
}

TEST_F(SoundDialogTest, EscapeCancels) {
  bool sent = false;
  std::thread driver = Drive({"Escape"}, &sent);
  SoundDialogSettings chosen{};
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), &chosen, nullptr, nullptr), userCanceledErr);
  driver.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(chosen.format, 0u);
}

TEST(SoundDialogHeadless, FailsWithoutStartingTheHelper) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  ResetDialogProbe();
  SoundDialogSettings chosen{};
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), &chosen, nullptr, nullptr), featureUnsupported);
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), nullptr, nullptr, nullptr), paramErr);
  EXPECT_EQ(DialogProbeSnapshot().helpersStarted, 0);
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
