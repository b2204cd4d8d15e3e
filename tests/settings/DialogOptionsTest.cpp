// The standard compression component makes, for a choice in its dialog, the same options
// SetCodecParams makes for the same numbers, so a recording behaves the same either way.
#include <vector>

#include "support/LibraryFixture.h"
#include "ui/CompressionChoice.h"
#include "ui/ImageChoice.h"

using namespace quorvel;

namespace {

// Builds compression options twice for one choice, from host numbers through SetCodecParams and
// from dialog settings through BuildCompressionOptions, and requires equal results. Snapshot
// reduces each options object to plain values, so the two can be compared after the objects
// themselves have changed or gone. The first object belongs to libraryState, while the second is
// handed to the test, which releases it. A separate table test checks the limit suggested for a
// frame size and rate, and needs no options object or library start.
struct OptionsSnapshot {
  bool temporal, reordering, durations, timeChanges, storage;
  SInt32 keyFrames, average, quality, frameRate;
  std::vector<SInt32> limitBytes;
  // Compares each member in turn, so a field added above joins the test by itself. It must also be
  // filled in Snapshot, or both sides hold the same zero and the comparison proves nothing.
  bool operator==(const OptionsSnapshot&) const = default;
};

// Takes the options as an argument because one test reads two objects, and just one of them is in
// libraryState.
SInt32 Int32Property(ICMCompressionSessionOptionsRef o, ComponentPropertyID id) {
  SInt32 value = -1;
  ByteCount used = 0;
  EXPECT_EQ(ICMCompressionSessionOptionsGetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions, id, sizeof value,
                                                    &value, &used),
            noErr);
  return value;
}

OptionsSnapshot Snapshot(ICMCompressionSessionOptionsRef o) {
  // Value-initialised, so limitBytes starts empty and the plain members start at zero.
  OptionsSnapshot s{};
  s.temporal = ICMCompressionSessionOptionsGetAllowTemporalCompression(o);
  s.reordering = ICMCompressionSessionOptionsGetAllowFrameReordering(o);
  s.durations = ICMCompressionSessionOptionsGetDurationsNeeded(o);
  s.timeChanges = ICMCompressionSessionOptionsGetAllowFrameTimeChanges(o);
  s.keyFrames = ICMCompressionSessionOptionsGetMaxKeyFrameInterval(o);
  s.average = Int32Property(o, kICMCompressionSessionOptionsPropertyID_AverageDataRate);
  s.quality = Int32Property(o, kICMCompressionSessionOptionsPropertyID_Quality);
  s.frameRate = Int32Property(o, kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate);
  ICMDataRateLimit limits[kICMMaxDataRateLimits] = {};
  ByteCount used = 0;
  EXPECT_EQ(ICMCompressionSessionOptionsGetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_DataRateLimits,
                                                    sizeof limits, limits, &used),
            noErr);
  // The count comes from the bytes written, not from the array's capacity, so unused zeroed
  // records are not mistaken for limits of 0.
  for (std::size_t i = 0; i < used / sizeof(ICMDataRateLimit); ++i) s.limitBytes.push_back(limits[i].dataSize);
  ICMMultiPassStorageRef storage = nullptr;
  EXPECT_EQ(ICMCompressionSessionOptionsGetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_MultiPassStorage,
                                                    sizeof storage, &storage, &used),
            noErr);
  // Records whether storage is present, not which one, since two separately built options need not
  // share the same storage reference.
  s.storage = storage != nullptr;
  return s;
}

// Pairs one dialog choice with the host numbers that should mean the same. The units differ: a
// dialog kbit is 1000 bits and a host unit is 1024 bytes, so 1024 * 1000 / 8 and 125 * 1024 both
// give 128000.
struct MatchCase {
  const char* name;
  SCImageSettings dialog;
  // The same choice as SetCodecParams' numbers.
  int frameRate, keyFrameInterval, averageDataRate, multiPass, quality, dataRateMode, limit1, limit2;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// Keeps the frame rate at 30 in 16.16 fixed point and varies the rest. The interval is passed even
// where the key frame choice does not use it: the rows with 24 expect 0 for automatic and 1 for
// all key frames, so the 24 must have no effect.
SCImageSettings Dialog(SInt32 keyFrames, SInt32 every, SInt32 dataRate, SInt32 kbit, CodecQ quality, bool multiPass) {
  SCImageSettings s;
  s.frameRate = 30 << 16;
  s.keyFrames = keyFrames;
  s.keyFrameInterval = every;
  s.dataRate = dataRate;
  s.dataRateLimitKbit = kbit;
  s.quality = quality;
  s.multiPass = multiPass;
  return s;
}

// 1024 kbit/s in the dialog is 128000 bytes a second, as is 125 KB/s from the host.
const MatchCase kCases[] = {
    {"Automatic",
     Dialog(SCImageSettings::kKeyFramesAutomatic, 24, SCImageSettings::kDataRateAutomatic, 0, codecNormalQuality,
            false),
     30 << 16, 0, 0, 0, 0x200, 0, 0, 0},
    {"EveryThirtyBestLimited",
     Dialog(SCImageSettings::kKeyFramesEvery, 30, SCImageSettings::kDataRateLimit, 1024, codecMaxQuality, false),
     30 << 16, 30, 0, 0, 0x3FF, 2, 0, 125},
    {"AllKeyFramesMultiPass",
     Dialog(SCImageSettings::kKeyFramesAll, 24, SCImageSettings::kDataRateAutomatic, 0, codecLowQuality, true),
     30 << 16, 1, 0, 1, 0x100, 0, 0, 0},
};

class DialogOptions : public LibraryFixture, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(DialogOptions, MatchWhatSetCodecParamsMakes) {
  const MatchCase& c = GetParam();
  ASSERT_EQ(InitializeQT(), 1);
  ASSERT_EQ(SetCodecParams(nullptr, nullptr, c.frameRate, c.keyFrameInterval, c.averageDataRate, c.multiPass, c.quality,
                           c.dataRateMode, c.limit1, c.limit2),
            1);
  // Copies the values out of the library's object before the dialog path runs, so nothing done
  // there can alter this side of the comparison.
  const OptionsSnapshot fromParams = Snapshot(libraryState.sessionOptions);

  ICMCompressionSessionOptionsRef options = nullptr;
  // Fatal on failure, because the snapshot below needs a valid options object.
  ASSERT_EQ(quorvel::ui::BuildCompressionOptions(quorvel::ui::ChoiceFromImageSettings(c.dialog),
                                                 quorvel::ui::AttachTemporaryMultiPassStorage, &options),
            noErr);
  const OptionsSnapshot fromDialog = Snapshot(options);
  // The reference from BuildCompressionOptions is the test's to release, which is fine before the
  // comparison because the snapshot holds no pointer into the object.
  ICMCompressionSessionOptionsRelease(options);
  EXPECT_EQ(fromDialog, fromParams);
}

INSTANTIATE_TEST_SUITE_P(Choices, DialogOptions, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The limit the dialog offers first: about 0.13 bits a pixel at 30 frames a second (half as
// much for each frame beyond), rounded to a number a person would type.
TEST(SuggestedLimit, FollowsSizeAndRate) {
  struct Case {
    int width, height;
    // Frames a second in 16.16 fixed point: 1964113 is about 29.97. The row with 0 expects the
    // same limit as 30 frames.
    Fixed rate;
    SInt32 kbit;
  };
  // Worked through for 640x360: 230400 pixels * 0.13 * 30 is about 899 kbit/s, offered as 1000. At
  // 60 frames the second thirty count half, giving about 1348, offered as 1500. Rounding can also
  // go down, as 1920x1080 at 30 comes to about 8087 and is offered as 8000. A 16x16 frame needs
  // about 1 kbit/s and gets 100.
  const Case cases[] = {{640, 360, 0, 1000},           {640, 360, 30 << 16, 1000},   {640, 360, 60 << 16, 1500},
                        {1280, 720, 30 << 16, 4000},   {1920, 1080, 30 << 16, 8000}, {1920, 1080, 60 << 16, 12000},
                        {3840, 2160, 30 << 16, 30000}, {16, 16, 30 << 16, 100},      {1280, 720, 1964113, 4000}};
  for (const Case& c : cases) {
    // Non-fatal, so one run reports each row that differs; the message turns the fixed-point rate
    // back into frames a second.
    EXPECT_EQ(quorvel::ui::SuggestedLimitKbit(c.width, c.height, c.rate), c.kbit)
        << c.width << "x" << c.height << " at " << c.rate / 65536.0;
  }
}

}  // namespace
