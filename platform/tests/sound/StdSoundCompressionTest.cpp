// The standard sound compression component and the atom containers its settings live in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "SoundConverterCookies.h"
#include "platform/MacMemory.h"
#include "platform/PlatformComponents.h"
#include "platform/StdSoundCompression.h"

namespace {

constexpr QTAtomType kA = static_cast<QTAtomType>(FOUR_CHAR_CODE("aaaa"));
constexpr QTAtomType kB = static_cast<QTAtomType>(FOUR_CHAR_CODE("bbbb"));

std::string DataOf(QTAtomContainer c, QTAtom atom) {
  SInt32 size = -1;
  Ptr p = nullptr;
  if (QTGetAtomDataPtr(c, atom, &size, &p) != noErr) return "<none>";
  return std::string(p, static_cast<std::size_t>(size));
}

// Builds one parent with three children of the same type and a further atom of that type at the
// root, then checks order, IDs and the error codes against that tree.
TEST(AtomContainerTest, InsertAndFindChildren) {
  QTAtomContainer c = nullptr;
  ASSERT_EQ(QTNewAtomContainer(&c), noErr);
  QTAtom parent = 0;
  ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, kA, 7, 0, 0, nullptr, &parent), noErr);
  ASSERT_EQ(QTInsertChild(c, parent, kB, 1, 0, 3, "one", nullptr), noErr);
  // A QTAtom is an offset into the container, and an insertion can shift what it points at, so the
  // parent is found again by ID after each change.
  parent = QTFindChildByID(c, kParentAtomIsContainer, kA, 7, nullptr);
  ASSERT_EQ(QTInsertChild(c, parent, kB, 0, 0, 3, "two", nullptr), noErr) << "ID 0 picks a free one";
  parent = QTFindChildByID(c, kParentAtomIsContainer, kA, 7, nullptr);
  // Index 0 in the calls above appends, while index 1 pushes the others back. The order is now
  // "zero", "one", "two", with IDs 9, 1 and 2.
  ASSERT_EQ(QTInsertChild(c, parent, kB, 9, 1, 4, "zero", nullptr), noErr) << "index 1 goes first";
  ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, kB, 1, 0, 4, "root", nullptr), noErr);

  parent = QTFindChildByID(c, kParentAtomIsContainer, kA, 7, nullptr);
  ASSERT_NE(parent, 0);
  EXPECT_EQ(QTCountChildrenOfType(c, parent, kB), 3);
  EXPECT_EQ(QTCountChildrenOfType(c, kParentAtomIsContainer, kB), 1);
  QTAtomID id = 0;
  EXPECT_EQ(DataOf(c, QTFindChildByIndex(c, parent, kB, 1, &id)), "zero");
  EXPECT_EQ(id, 9);
  EXPECT_EQ(DataOf(c, QTFindChildByIndex(c, parent, kB, 2, &id)), "one");
  EXPECT_EQ(DataOf(c, QTFindChildByIndex(c, parent, kB, 3, &id)), "two");
  // The ID that was picked for "two": 1 was taken by "one", and 9 was not yet in use.
  EXPECT_EQ(id, 2);
  SInt16 index = 0;
  EXPECT_EQ(DataOf(c, QTFindChildByID(c, parent, kB, 1, &index)), "one");
  // Lookup by ID also reports the position, which counts from 1: "one" moved to 2 when "zero" went
  // in ahead of it.
  EXPECT_EQ(index, 2);
  EXPECT_EQ(DataOf(c, QTFindChildByID(c, kParentAtomIsContainer, kB, 1, nullptr)), "root");
  // One past the last child gives atom 0 rather than an error code.
  EXPECT_EQ(QTFindChildByIndex(c, parent, kB, 4, nullptr), 0);
  EXPECT_EQ(QTFindChildByID(c, parent, kA, 1, nullptr), 0);

  // An ID must be unique only among siblings of one type: the root's own kB atom with ID 1 was
  // accepted above, but a second one under this parent is not.
  EXPECT_EQ(QTInsertChild(c, parent, kB, 1, 0, 1, "x", nullptr), duplicateAtomTypeAndIDErr);
  const QTAtom leaf = QTFindChildByID(c, parent, kB, 1, nullptr);
  EXPECT_EQ(QTInsertChild(c, leaf, kA, 1, 0, 1, "x", nullptr), invalidAtomErr) << "a leaf holds no children";
  EXPECT_EQ(QTInsertChild(c, leaf + 1, kA, 1, 0, 1, "x", nullptr), invalidAtomErr) << "not an atom";
  EXPECT_EQ(QTGetAtomDataPtr(c, parent, nullptr, nullptr), notLeafAtomErr);
  char small[2];
  // With false the buffer size must match the data exactly, and 2 is not 3. With true, as below, a
  // larger buffer will do, and the real size of 3 comes back in got.
  EXPECT_EQ(QTCopyAtomDataToPtr(c, leaf, false, 2, small, nullptr), paramErr);
  char big[8];
  SInt32 got = 0;
  EXPECT_EQ(QTCopyAtomDataToPtr(c, leaf, true, 8, big, &got), noErr);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(QTDisposeAtomContainer(c), noErr);
}

// A damaged container is never read outside its handle: lookups fail instead.
TEST(AtomContainerTest, DamagedSizesAreRefused) {
  QTAtomContainer c = nullptr;
  ASSERT_EQ(QTNewAtomContainer(&c), noErr);
  ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, kA, 1, 0, 4, "abcd", nullptr), noErr);
  const Size size = GetHandleSize(c);
  // Each pass damages one field in a fresh copy, so the two checks stay apart. Sizes are
  // big-endian and the byte changed is the highest, so the atom claims at least 0x7F000000 bytes,
  // far more than the handle has.
  for (std::size_t field : {12u, 32u}) {  // the root's size, the child's size
    Handle copy = NewHandle(size);
    std::memcpy(*copy, *c, static_cast<std::size_t>(size));
    (*copy)[field] = 0x7F;
    const QTAtom atom = QTFindChildByID(copy, kParentAtomIsContainer, kA, 1, nullptr);
    EXPECT_EQ(DataOf(copy, atom), "<none>") << field;
    // Insertion has to fail too, since it would have to walk the damaged tree to find its place.
    EXPECT_NE(QTInsertChild(copy, kParentAtomIsContainer, kB, 1, 0, 1, "x", nullptr), noErr);
    DisposeHandle(copy);
  }
  // Four bytes end before the root's size at offset 12. Inserting reports the container as
  // invalid, while counting has no error code to return and gives 0.
  Handle tiny = NewHandleClear(4);
  EXPECT_EQ(QTInsertChild(tiny, kParentAtomIsContainer, kA, 1, 0, 0, nullptr, nullptr), invalidAtomContainerErr);
  EXPECT_EQ(QTCountChildrenOfType(tiny, kParentAtomIsContainer, kA), 0);
  DisposeHandle(tiny);
  QTDisposeAtomContainer(c);
}

// Owns one open sound compression instance for the length of a scope. Do not copy it: both
// destructors would close the same instance. The getters ignore the result code and start from 0,
// so a value that was not filled in reads as 0.
struct Component {
  Component() : ci(OpenDefaultComponent(StandardCompressionType, StandardCompressionSubTypeSound)) {}
  ~Component() {
    if (ci) CloseComponent(ci);
  }
  OSType Format() const {
    OSType f = 0;
    SCGetInfo(ci, scSoundCompressionType, &f);
    return f;
  }
  UInt32 Rate() const {
    UnsignedFixed r = 0;
    SCGetInfo(ci, scSoundSampleRateType, &r);
    // The rate is 16.16 fixed point, and the shift keeps the whole hertz: 0xAC440000 gives 44100.
    return r >> 16;
  }
  // Only for selectors whose value is an SInt16, because SCGetInfo writes straight into this
  // two-byte variable.
  SInt16 Get16(OSType type) const {
    SInt16 v = 0;
    SCGetInfo(ci, type, &v);
    return v;
  }
  // The handle belongs to the caller, so it is parsed first and then disposed of. A null handle
  // with noErr is a valid answer and gives empty WaveAtoms, whose fields the tests compare with 0.
  quorvel::sound::WaveAtoms Codec() const {
    Handle h = nullptr;
    EXPECT_EQ(SCGetInfo(ci, scCodecSettingsType, &h), noErr);
    if (h == nullptr) return {};
    auto atoms =
        quorvel::sound::ReadWaveAtoms(reinterpret_cast<UInt8*>(*h), static_cast<std::size_t>(GetHandleSize(h)));
    DisposeHandle(h);
    return atoms;
  }
  ComponentInstance ci;
};

// Gives each test registered components and an environment without sound settings or a display, so
// results do not depend on the shell that started the tests.
class StdSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvel::platform::RegisterComponents();
    unsetenv(kSoundSettingsEnvironmentVariable);
    unsetenv("DISPLAY");  // the request without a dialog
  }
  // Runs even when an ASSERT leaves a test early, so a variable set there does not reach the next
  // test.
  void TearDown() override { unsetenv(kSoundSettingsEnvironmentVariable); }
};

TEST_F(StdSoundTest, DefaultsAreAacAtTheSourceRateAndChannels) {
  Component sc;
  ASSERT_NE(sc.ci, nullptr);
  EXPECT_EQ(sc.Format(), kMPEG4AudioFormat);
  EXPECT_EQ(sc.Rate(), 44100u);
  EXPECT_EQ(sc.Get16(scSoundChannelCountType), 2);
  EXPECT_EQ(sc.Codec().averageBitRate, 128000u);
  EXPECT_EQ(sc.Codec().originalFormat, kMPEG4AudioFormat);
  // Starts at 1 so that the 0 expected below shows that the call really wrote a value.
  UnsignedFixed input = 1;
  EXPECT_EQ(SCGetInfo(sc.ci, scSoundInputSampleRateType, &input), noErr);
  EXPECT_EQ(input, 0u);

  // The source's format, as a client passes it before the dialog.
  struct Case {
    UInt32 rate;
    SInt16 channels;
    UInt32 expectRate;
    SInt16 expectChannels;
    UInt32 expectBitRate;
  } cases[] = {{8000, 1, 8000, 1, 16000},  // 2 bits a sample below 32 kHz
               {16000, 1, 16000, 1, 32000},
               {48000, 6, 48000, 2, 128000},
               {22254, 2, 44100, 2, 128000}};
  // A new component for each case keeps one case's rate and channels out of the next. At 16000 Hz
  // mono, 2 bits a sample give 32000; six channels come down to 2, and 22254 Hz is replaced by
  // 44100.
  for (const Case& k : cases) {
    Component fresh;
    // Hertz to 16.16. The shift is done unsigned, where 48000 << 16 = 3145728000 still fits; it
    // would overflow a signed 32-bit value.
    UnsignedFixed rate = k.rate << 16;
    SInt16 channels = k.channels;
    EXPECT_EQ(SCSetInfo(fresh.ci, scSoundSampleRateType, &rate), noErr);
    EXPECT_EQ(SCSetInfo(fresh.ci, scSoundChannelCountType, &channels), noErr);
    EXPECT_EQ(fresh.Rate(), k.expectRate);
    EXPECT_EQ(fresh.Get16(scSoundChannelCountType), k.expectChannels);
    EXPECT_EQ(fresh.Codec().averageBitRate, k.expectBitRate);
  }
}

TEST_F(StdSoundTest, CodecSettingsPerFormat) {
  struct Case {
    OSType format;
    bool settings;
    OSType original;
  } cases[] = {{kMPEG4AudioFormat, true, kMPEG4AudioFormat},
               {kAppleLosslessFormat, true, kAppleLosslessFormat},
               {k24BitFormat, true, k24BitFormat},
               {kFloat32Format, true, kFloat32Format},
               {k16BitBigEndianFormat, false, 0},
               {kIMACompression, false, 0},
               {kULawCompression, false, 0}};
  for (const Case& k : cases) {
    Component sc;
    OSType f = k.format;
    ASSERT_EQ(SCSetInfo(sc.ci, scSoundCompressionType, &f), noErr);
    const auto atoms = sc.Codec();
    // Formats without codec settings are expected to read back as 0, the others as the format that
    // was just set.
    EXPECT_EQ(atoms.originalFormat, k.original);
    if (k.format == kAppleLosslessFormat) {
      EXPECT_EQ(atoms.alacCookie.size(), 36u);
    }
  }
  Component sc;
  OSType bad = FOUR_CHAR_CODE("what");
  // A known selector with an unknown format is a bad parameter; an unknown selector is refused as
  // such on the next line. Neither may disturb the current format, which is still the default.
  EXPECT_EQ(SCSetInfo(sc.ci, scSoundCompressionType, &bad), paramErr);
  EXPECT_EQ(SCSetInfo(sc.ci, FOUR_CHAR_CODE("what"), &bad), badComponentSelector);
  EXPECT_EQ(sc.Format(), kMPEG4AudioFormat);
}

// Settings through an atom container reach a second component unchanged.
TEST_F(StdSoundTest, SettingsSurviveAnAtomContainer) {
  Component first;
  // Format, rate and channels all differ from the defaults of AAC, 44100 and 2, so the second
  // component cannot pass by never having been set.
  ASSERT_EQ(setenv(kSoundSettingsEnvironmentVariable, "format=in24,rate=32000,channels=1,endian=little", 1), 0);
  ASSERT_EQ(SCRequestImageSettings(first.ci), noErr);
  // Cleared before the second component opens, which leaves the container as the only way for the
  // settings to reach it.
  unsetenv(kSoundSettingsEnvironmentVariable);
  QTAtomContainer settings = nullptr;
  ASSERT_EQ(SCGetSettingsAsAtomContainer(first.ci, &settings), noErr);
  ASSERT_NE(settings, nullptr);
  Component second;
  ASSERT_EQ(SCSetSettingsFromAtomContainer(second.ci, settings), noErr);
  EXPECT_EQ(second.Format(), k24BitFormat);
  EXPECT_EQ(second.Rate(), 32000u);
  EXPECT_EQ(second.Get16(scSoundChannelCountType), 1);
  EXPECT_EQ(second.Get16(scSoundSampleSizeType), 24);
  EXPECT_TRUE(second.Codec().hasEndian);
  EXPECT_TRUE(second.Codec().littleEndian);
  QTDisposeAtomContainer(settings);
}

// With no dialog to show, the request fails without being a cancel, and nothing changes;
// the environment variable sets the settings instead, or is refused as a whole.
TEST_F(StdSoundTest, RequestWithoutDialogAndTheEnvironmentVariable) {
  Component sc;
  // The fixture removed both the display and the variable, so the request has nothing to take
  // settings from. It must not look like a cancel, which a client would take as the user's choice.
  const ComponentResult noDialog = SCRequestImageSettings(sc.ci);
  EXPECT_NE(noDialog, noErr);
  EXPECT_NE(noDialog, userCanceledErr);
  EXPECT_EQ(sc.Format(), kMPEG4AudioFormat);

  struct Case {
    const char* value;
    ComponentResult result;
    OSType format;
    UInt32 rate;
    SInt16 channels;
    UInt32 bitRate;
    const char* named;  // what a refusal names
  } cases[] = {
      {"format=aac,rate=48000,channels=1,bitrate=96000", noErr, kMPEG4AudioFormat, 48000, 1, 96000, nullptr},
      {"format=alac,size=24", noErr, kAppleLosslessFormat, 44100, 2, 0, nullptr},
      {"format=sowt", noErr, k16BitLittleEndianFormat, 44100, 2, 0, nullptr},
      // The forms people type: k for thousands, any case, blanks around the items.
      {"format=AAC,bitrate=128k", noErr, kMPEG4AudioFormat, 44100, 2, 128000, nullptr},
      {" Format = ALAC , Rate=22.05k ", noErr, kAppleLosslessFormat, 22050, 2, 0, nullptr},
      {"format=aac,rate=22254", paramErr, kMPEG4AudioFormat, 44100, 2, 128000, "'rate=22254'"},
      {"format=mp3", paramErr, kMPEG4AudioFormat, 44100, 2, 128000, "'format=mp3'"},
      {"format=aac,bitrate=128kbps", paramErr, kMPEG4AudioFormat, 44100, 2, 128000, "'bitrate=128kbps'"},
      {"channels=3", paramErr, kMPEG4AudioFormat, 44100, 2, 128000, "'channels=3'"},
      {"channels=6,format=twos", paramErr, kMPEG4AudioFormat, 44100, 2, 128000, "'channels=6'"},
      {"rate=96000", paramErr, kMPEG4AudioFormat, 44100, 2, 128000, "'rate=96000'"},
      {"format=twos,colour=red", paramErr, kMPEG4AudioFormat, 44100, 2, 128000, "'colour=red': unknown key"},
      {"rate", paramErr, kMPEG4AudioFormat, 44100, 2, 128000, "'rate'"},
  };
  // Accepted values change only the items they name: "format=alac,size=24" keeps 44100 and 2
  // channels. A refused one leaves all the defaults, even where an earlier item was good, as with
  // "format=twos,colour=red", which stays AAC. Each case gets its own component, so both are
  // measured from the defaults.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    Component fresh;
    ASSERT_EQ(setenv(kSoundSettingsEnvironmentVariable, k.value, 1), 0);
    EXPECT_EQ(SCRequestImageSettings(fresh.ci), k.result);
    EXPECT_EQ(fresh.Format(), k.format);
    EXPECT_EQ(fresh.Rate(), k.rate);
    EXPECT_EQ(fresh.Get16(scSoundChannelCountType), k.channels);
    // A bitRate of 0 in the table means that it is not checked, as in the rows for formats other
    // than AAC.
    if (k.bitRate) {
      EXPECT_EQ(fresh.Codec().averageBitRate, k.bitRate);
    }
    const char* refusal = SoundSettingsRefusal(fresh.ci);
    // After success there must be no refusal text at all. After a failure the text must contain
    // the offending item, but may say more around it, hence the search instead of an exact match.
    if (k.named == nullptr) {
      EXPECT_EQ(refusal, nullptr);
    } else {
      ASSERT_NE(refusal, nullptr);
      EXPECT_NE(std::string(refusal).find(k.named), std::string::npos) << refusal;
    }
  }
}

TEST_F(StdSoundTest, ComponentManager) {
  EXPECT_EQ(OpenDefaultComponent(StandardCompressionType, FOUR_CHAR_CODE("what")), nullptr);
  // The Component Manager call reports a null instance as invalidComponentID; the SC calls at the
  // end of this test report it as badComponentInstance.
  EXPECT_EQ(CloseComponent(nullptr), invalidComponentID);
  // The image component answers the image calls; the sound calls refuse it.
  ComponentInstance image = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(SCRequestImageSettings(image), badComponentInstance);
  QTAtomContainer none = nullptr;
  EXPECT_EQ(SCGetSettingsAsAtomContainer(image, &none), badComponentInstance);
  EXPECT_EQ(CloseComponent(image), noErr);
  ComponentInstance sound = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubTypeSound);
  ASSERT_NE(sound, nullptr);
  // The refusal works the other way too: the sound component turns down the sequence call.
  EXPECT_EQ(SCRequestSequenceSettings(sound), badComponentInstance);
  EXPECT_EQ(CloseComponent(sound), noErr);
  // The instance is gone after the first close, and closing it again must give an error, not close
  // it a second time.
  EXPECT_EQ(CloseComponent(sound), invalidComponentID);
  OSType f = 0;
  EXPECT_EQ(SCGetInfo(nullptr, scSoundCompressionType, &f), badComponentInstance);
  EXPECT_EQ(SCRequestImageSettings(nullptr), badComponentInstance);
}

}  // namespace
