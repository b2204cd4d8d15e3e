// The sound settings dialog on a private Xvfb, driven by xdotool, and without a display.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "XvfbSession.h"
#include "platform/PlatformComponents.h"
#include "platform/StdCompression.h"
#include "platform/StdSoundCompression.h"
#include "platform/testing/DialogProbe.h"
#include "platform/testing/Peers.h"
#include "ui/DialogReport.h"
#include "ui/SoundSettingsDialog.h"

namespace {

using quorvel::ui::RunSoundSettingsDialog;
using quorvel::ui::SoundDialogSettings;

// Runs the sound settings dialog on the test's own thread, which blocks until the dialog ends,
// while a driver thread finds the window through the dialog probe and sends it keys.
// SoundDialogTest starts an X server and resets the probe first, so a window seen later belongs to
// the current test. What the driver writes, such as sent, is read only after join. The other two
// suites start no server: one expects an immediate refusal, the other passes settings to the sound
// component through an environment variable. Aac128 gives the usual starting settings.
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

// The context is the int whose address is passed to RunSoundSettingsDialog along with this
// function.
void CountEvent(void* context) { ++*static_cast<int*>(context); }

class SoundDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dialogtest::Installed("Xvfb") || !dialogtest::Installed("xdotool")) {
      QUORVEL_PEER_MISSING("Xvfb and xdotool are needed (scripts/install-deps.sh installs them)");
    }
    // Constructing the session points DISPLAY at the new server. The fixture owns it, so the
    // server ends and DISPLAY is put back when the test's fixture object is destroyed.
    xvfb_ = std::make_unique<dialogtest::XvfbSession>();
    ASSERT_TRUE(xvfb_->ok());
    ResetDialogProbe();
  }
  std::unique_ptr<dialogtest::XvfbSession> xvfb_;
};

TEST_F(SoundDialogTest, EnterKeepsTheCurrentSettings) {
  bool sent = false;
  // Must start before the dialog, since the next call does not return until the dialog is
  // answered. If the keys do not close it, AnswerDialog kills the helper after 10 seconds so that
  // the test can go on.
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
  // The probe's count and the callback's must agree, so no event counted as forwarded went missing
  // on the way.
  EXPECT_EQ(events, DialogProbeSnapshot().eventsForwarded);
}

// By keyboard alone: Linear PCM (the last format), mono, 24-bit.
TEST_F(SoundDialogTest, KeyboardChoosesFormatChannelsAndSize) {
  bool sent = false;
  // Each alt key moves to one list: End takes the last format, Home the first channel choice, and
  // Down goes one step from 16-bit to 24-bit.
  std::thread driver = dialogtest::AnswerDialog({"alt+f", "End", "alt+h", "Home", "alt+z", "Down", "Return"}, &sent);
  SoundDialogSettings chosen{};
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), &chosen, nullptr, nullptr), noErr);
  driver.join();
  EXPECT_TRUE(sent);
  // Linear PCM has no single format code here: choosing 24-bit changes the code as well as
  // sampleSize.
  EXPECT_EQ(chosen.format, FOUR_CHAR_CODE("in24"));
  EXPECT_EQ(chosen.channels, 1);
  EXPECT_EQ(chosen.sampleSize, 24);
  EXPECT_EQ(chosen.sampleRate, 44100u);
  // With no callback given, nothing may be counted as forwarded.
  EXPECT_EQ(DialogProbeSnapshot().eventsForwarded, 0);
}

TEST_F(SoundDialogTest, EscapeCancels) {
  bool sent = false;
  std::thread driver = dialogtest::AnswerDialog({"Escape"}, &sent);
  SoundDialogSettings chosen{};
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), &chosen, nullptr, nullptr), userCanceledErr);
  driver.join();
  EXPECT_TRUE(sent);
  // Cancelling leaves the caller's zeroed structure as it was.
  EXPECT_EQ(chosen.format, 0u);
}

// Takes a new snapshot at each call, so it can be polled while the dialog runs and still be asked
// once it has closed.
bool Said(const std::string& words) {
  for (const std::string& text : DialogProbeSnapshot().texts) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

// xdotool prints NAME=value lines with --shell. The 6 skips "WIDTH=" and atoi stops at the line's
// end. Any failure gives -1.
int WindowWidth() {
  std::string geometry;
  if (!dialogtest::Xdotool({"getwindowgeometry", "--shell", std::to_string(DialogProbeSnapshot().window)}, 10000,
                           &geometry)) {
    return -1;
  }
  const std::size_t at = geometry.find("WIDTH=");
  return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + 6);
}

// The dialog names the file converted and its format, gives sizes a minute that are right
// (192 kbit/s is 1.44 MB), starts AAC at High quality when none was chosen, and lays out
// its buttons as GNOME does.
TEST_F(SoundDialogTest, SaysWhatItConvertsAndWhatItCosts) {
  // A Pascal string: the first byte is the length, 15 for "/music/song.mp3", and must be changed
  // along with the path.
  const unsigned char name[] = "\x0f/music/song.mp3";
  // The rate is unsigned 16.16 fixed point. 44100 << 16 is 2,890,137,600, too large for a signed
  // 32-bit int, hence the u.
  quorvel::ui::SetSoundDialogSource(name, FOUR_CHAR_CODE(".mp3"), 44100u << 16, 2, 16);
  SoundDialogSettings current = Aac128();
  current.bitRate = 192000;
  current.quality = 0;
  bool sent = false;
  // AnswerDialog waits only for a window. This driver also waits for the size text, so that Return
  // does not close the dialog before the text was recorded.
  std::thread driver([&] {
    if (dialogtest::WaitFor([] { return Said("MB per minute") && DialogProbeSnapshot().window != 0; }, 20000)) {
      dialogtest::Xdotool({"windowfocus", "--sync", std::to_string(DialogProbeSnapshot().window)});
      sent = dialogtest::Xdotool({"key", "Return"});
    }
  });
  SoundDialogSettings chosen{};
  EXPECT_EQ(RunSoundSettingsDialog(current, &chosen, nullptr, nullptr), noErr);
  driver.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(chosen.quality, 0x60u);
  EXPECT_TRUE(Said("Converting song.mp3"));
  EXPECT_TRUE(Said("MP3, 44.1 kHz stereo"));
  EXPECT_TRUE(Said("AAC, 192 kbit/s\n1.44 MB per minute"));
  // One snapshot for all the positions, so that they are measured against the same window size.
  const DialogProbeState p = DialogProbeSnapshot();
  EXPECT_TRUE(p.okIsDefault);
  EXPECT_EQ(p.windowWidth - (p.ok.x + p.ok.width), 12);
  EXPECT_EQ(p.windowHeight - (p.ok.y + p.ok.height), 12);
  EXPECT_EQ(p.windowHeight - (p.cancel.y + p.cancel.height), 12);
}

// Switching to Linear PCM changes what the dialog says, not how wide it is.
// The sound component hands its dialog the source it was told of, as a conversion tells it.
TEST_F(SoundDialogTest, TheComponentNamesTheSourceItWasGiven) {
  quorvel::platform::RegisterComponents();
  const unsigned char name[] = "\x0e/takes/one.wav";
  // The same call with a null instance is refused; only the one below, on an open component,
  // counts.
  EXPECT_EQ(SCSetSoundSource(nullptr, name, FOUR_CHAR_CODE("sowt"), 48000u << 16, 1, 16), badComponentInstance);
  ComponentInstance ci = nullptr;
  ASSERT_EQ(OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeSound, &ci), noErr);
  ASSERT_EQ(SCSetSoundSource(ci, name, FOUR_CHAR_CODE("sowt"), 48000u << 16, 1, 16), noErr);
  bool sent = false;
  std::thread driver = dialogtest::AnswerDialog({"Return"}, &sent);
  EXPECT_EQ(SCRequestImageSettings(ci), noErr);
  driver.join();
  CloseComponent(ci);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(Said("Converting one.wav"));
  // The expected words come from the function that describes formats, so this checks that the
  // source's values arrived, not how they are phrased.
  EXPECT_TRUE(Said(quorvel::ui::DescribeSoundFormat(FOUR_CHAR_CODE("sowt"), 48000u << 16, 1, 16)));
}

TEST_F(SoundDialogTest, KeepsItsWidthAcrossFormats) {
  int before = -1, after = -1;
  bool sent = false;
  std::thread driver([&] {
    if (!dialogtest::WaitFor([] { return Said("MB per minute") && DialogProbeSnapshot().window != 0; }, 20000)) return;
    dialogtest::Xdotool({"windowfocus", "--sync", std::to_string(DialogProbeSnapshot().window)});
    // Must be measured before the keys go out, while AAC is still chosen.
    before = WindowWidth();
    dialogtest::Xdotool({"key", "--delay", "40", "alt+f", "End"});
    // 44100 samples * 2 channels * 2 bytes * 60 s is 10,584,000 bytes, shown as 10.6 MB. Seeing it
    // means the format change has reached the dialog.
    dialogtest::WaitFor([] { return Said("Linear PCM, 16-bit, 44.1 kHz stereo\n10.6 MB per minute"); }, 10000);
    // A resize could follow the new text, so the window gets time to settle before it is measured
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    after = WindowWidth();
    sent = dialogtest::Xdotool({"key", "Escape"});
  });
  SoundDialogSettings chosen{};
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), &chosen, nullptr, nullptr), userCanceledErr);
  driver.join();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(Said("10.6 MB per minute"));
  // WindowWidth gives -1 on failure, and two failures would compare as equal without this check.
  EXPECT_GT(before, 0);
  EXPECT_EQ(after, before);
}

TEST(SoundDialogHeadless, FailsWithoutStartingTheHelper) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  ResetDialogProbe();
  SoundDialogSettings chosen{};
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), &chosen, nullptr, nullptr), featureUnsupported);
  // There is still no display here, so paramErr shows that the missing result pointer is noticed
  // first.
  EXPECT_EQ(RunSoundSettingsDialog(Aac128(), nullptr, nullptr, nullptr), paramErr);
  EXPECT_EQ(DialogProbeSnapshot().helpersStarted, 0);
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
}

// Every choice the dialog gives, as the line it reports, is taken by the sound component as
// the same settings: what a host keeps gives the same conversion later.
TEST(SoundDialogReport, LinesGiveTheSameSettingsBack) {
  // Settings as the dialog would give them, with the rate in whole hertz. bitRate is 0 for the
  // formats that are given none.
  struct Case {
    OSType format;
    UInt32 rate;
    UInt16 channels, size;
    UInt32 bitRate;
  };
  const Case cases[] = {{FOUR_CHAR_CODE("mp4a"), 48000, 2, 16, 192000}, {FOUR_CHAR_CODE("mp4a"), 22050, 1, 16, 64000},
                        {FOUR_CHAR_CODE("alac"), 44100, 2, 24, 0},      {FOUR_CHAR_CODE("ima4"), 32000, 1, 16, 0},
                        {FOUR_CHAR_CODE("ulaw"), 8000, 1, 16, 0},       {FOUR_CHAR_CODE("alaw"), 8000, 2, 16, 0},
                        {FOUR_CHAR_CODE("twos"), 11025, 1, 8, 0},       {FOUR_CHAR_CODE("twos"), 44100, 2, 16, 0},
                        {FOUR_CHAR_CODE("in24"), 48000, 2, 24, 0},      {FOUR_CHAR_CODE("in32"), 16000, 1, 32, 0}};
  quorvel::platform::RegisterComponents();
  const char* previous = std::getenv(kSoundSettingsEnvironmentVariable);
  const std::string saved = previous != nullptr ? previous : "";
  for (const Case& c : cases) {
    SoundDialogSettings s;
    s.format = c.format;
    s.sampleRate = c.rate;
    s.channels = c.channels;
    s.sampleSize = c.size;
    s.bitRate = c.bitRate;
    const std::string line = quorvel::ui::SoundSettingsLine(s);
    SCOPED_TRACE(line);
    ASSERT_FALSE(line.empty());
    // The variable stands in for the user: the request below succeeds with no driver thread to
    // answer a dialog.
    setenv(kSoundSettingsEnvironmentVariable, line.c_str(), 1);
    ComponentInstance ci = nullptr;
    ASSERT_EQ(OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeSound, &ci), noErr);
    EXPECT_EQ(SCRequestImageSettings(ci), noErr);
    // SCGetInfo writes through an untyped pointer, so each variable's type must match the size its
    // selector stores.
    OSType format = 0;
    SInt16 channels = 0, size = 0;
    UnsignedFixed rate = 0;
    SCGetInfo(ci, scSoundCompressionType, &format);
    SCGetInfo(ci, scSoundChannelCountType, &channels);
    SCGetInfo(ci, scSoundSampleSizeType, &size);
    SCGetInfo(ci, scSoundSampleRateType, &rate);
    CloseComponent(ci);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(size, c.size);
    // The component reports 16.16 fixed point, and the upper half is the rate in hertz.
    EXPECT_EQ(rate >> 16, c.rate);
  }
  // An unset variable is removed again rather than left empty, so later tests find the environment
  // as it was.
  if (previous != nullptr) {
    setenv(kSoundSettingsEnvironmentVariable, saved.c_str(), 1);
  } else {
    unsetenv(kSoundSettingsEnvironmentVariable);
  }
}

}  // namespace
