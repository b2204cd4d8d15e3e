// The sound dialog for real: conversions on a private Xvfb, the dialog answered by xdotool.
// The settings accepted in one conversion open the next one's dialog; a cancelled dialog
// makes no file and forgets them, so the dialog after it opens with the defaults again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "SoundConversionTestMovies.h"
#include "SoundConverterHarness.h"
#include "XvfbSession.h"
#include "frame/LibraryState.h"
#include "platform/QTML.h"
#include "platform/StdSoundCompression.h"
#include "platform/testing/DialogProbe.h"
#include "platform/testing/Peers.h"
#include "quorvel.h"

using namespace quorvel;

namespace {

std::string Streams(const std::string& movie) {
  return quorvel::testing::RunCommand(
      "ffprobe -v error -show_entries stream=codec_tag_string,sample_rate,channels -of default=nw=1 '" + movie +
      "' 2>&1");
}

class SoundConversionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dialogtest::Installed("Xvfb") || !dialogtest::Installed("xdotool") || !dialogtest::Installed("ffprobe")) {
      QUORVEL_PEER_MISSING("Xvfb, xdotool and ffprobe are needed");
    }
    unsetenv(kSoundSettingsEnvironmentVariable);
    ASSERT_EQ(InitializeQTML(0), noErr);
    started_ = true;
    dir_ = soundtest::MakeTempDir();
    xvfb_ = std::make_unique<dialogtest::XvfbSession>();
    ASSERT_TRUE(xvfb_->ok());
    conversiontest::ResetSources();
    conversiontest::SourceFile file;
    conversiontest::SourceTrack t;
    const soundtest::Sound tone = soundtest::Tone(22050, 1, 0.5);
    t.description = conversiontest::SoundDescriptionBytes(k16BitBigEndianFormat, 1, 16, 22050, 0, 0);
    t.timeScale = 22050;
    t.frames = true;
    t.bytesPerFrame = 2;
    t.frameBytes = soundtest::PcmBytes(tone, 16, false, false);
    file.tracks.push_back(t);
    source_ = dir_ + "/source.mov";
    conversiontest::AddSource(source_, file);
  }
  void TearDown() override {
    libraryState.Reset();
    conversiontest::ResetSources();
    if (started_) TerminateQTML();
    xvfb_.reset();
    if (!dir_.empty()) soundtest::RemoveTree(dir_);
  }
  // One conversion whose dialog gets keys.
  int ConvertAnswering(const std::string& destination, std::vector<std::string> keys) {
    ResetDialogProbe();
    bool sent = false;
    std::thread answer = dialogtest::AnswerDialog(std::move(keys), &sent);
    std::string s = source_, d = destination;
    const int result = ConvertMP3ToAAC(s.data(), d.data());
    answer.join();
    EXPECT_TRUE(sent) << "the dialog was shown and answered";
    return result;
  }
  bool started_ = false;
  std::string dir_;
  std::string source_;
  std::unique_ptr<dialogtest::XvfbSession> xvfb_;
};

TEST_F(SoundConversionDialogTest, AcceptedSettingsAreRememberedAndACancelForgetsThem) {
  // Linear PCM at 24 bits, chosen by keyboard.
  ASSERT_EQ(ConvertAnswering(dir_ + "/1.mov", {"alt+f", "End", "alt+z", "Down", "Return"}), 1);
  EXPECT_NE(Streams(dir_ + "/1.mov").find("codec_tag_string=in24"), std::string::npos) << Streams(dir_ + "/1.mov");
  EXPECT_NE(libraryState.savedSoundSettings, nullptr);

  // Enter keeps what the dialog opened with: the remembered choice.
  ASSERT_EQ(ConvertAnswering(dir_ + "/2.mov", {"Return"}), 1);
  EXPECT_NE(Streams(dir_ + "/2.mov").find("codec_tag_string=in24"), std::string::npos) << Streams(dir_ + "/2.mov");

  // Escape: no file, and nothing remembered.
  ASSERT_EQ(ConvertAnswering(dir_ + "/3.mov", {"Escape"}), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/3.mov"));
  EXPECT_EQ(libraryState.savedSoundSettings, nullptr);

  // So the next dialog opens with the defaults: AAC at the source's rate and channels.
  ASSERT_EQ(ConvertAnswering(dir_ + "/4.mov", {"Return"}), 1);
  const std::string streams = Streams(dir_ + "/4.mov");
  EXPECT_NE(streams.find("codec_tag_string=mp4a"), std::string::npos) << streams;
  EXPECT_NE(streams.find("sample_rate=22050"), std::string::npos) << streams;
  EXPECT_NE(streams.find("channels=1"), std::string::npos) << streams;
}

}  // namespace
