// The sound settings dialog on a private Xvfb, driven by xdotool, and without a display.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "XvfbSession.h"
#include "platform/testing/DialogProbe.h"
#include "platform/testing/Peers.h"
#include "ui/SoundSettingsDialog.h"

namespace {

using quorvel::ui::RunSoundSettingsDialog;
using quorvel::ui::SoundDialogSettings;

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
      QUORVEL_PEER_MISSING("Xvfb and xdotool are needed (scripts/install-deps.sh installs them)");
    }
    xvfb_ = std::make_unique<dialogtest::XvfbSession>();
    ASSERT_TRUE(xvfb_->ok());
    ResetDialogProbe();
  }
  std::unique_ptr<dialogtest::XvfbSession> xvfb_;
};

TEST_F(SoundDialogTest, EnterKeepsTheCurrentSettings) {
  bool sent = false;
  std::thread driver = dialogtest::AnswerDialog({"Return"}, &sent);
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
  std::thread driver = dialogtest::AnswerDialog({"alt+f", "End", "alt+h", "Home", "alt+z", "Down", "Return"}, &sent);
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
  std::thread driver = dialogtest::AnswerDialog({"Escape"}, &sent);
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
