// Compression session options: properties of class 'icso' and reference counting.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "platform/ImageCompression.h"

namespace {

// Checks that compression session options return what was set, report defaults, refuse bad sizes
// and unknown properties, and count references correctly. Each test works on a fresh options
// object from the fixture, whose helpers send raw bytes through the generic property calls and
// turn them back into typed values. The average data rate has a reader of its own, because an
// unset rate differs from a rate of 0 only in the size the call reports. A table of data-rate
// settings runs through one parameterized test, and the remaining tests each cover one rule.
constexpr ComponentPropertyClass kClass = kQTPropertyClass_ICMCompressionSessionOptions;

class OptionsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use options without
  // checking it.
  void SetUp() override { ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr); }
  // Gives back the fixture's single reference. A test that drops this reference itself has to set
  // options to null.
  void TearDown() override { ICMCompressionSessionOptionsRelease(options); }

  OSStatus Set(ComponentPropertyID id, const void* value, ByteCount size) {
    return ICMCompressionSessionOptionsSetProperty(options, kClass, id, size, value);
  }
  // Returns just the bytes the call reports as used, and nothing on an error. An empty result can
  // thus mean an unset value or a failure; pass status to tell them apart. The default capacity of
  // 64 bytes has room for eight limits.
  std::vector<UInt8> Get(ComponentPropertyID id, ByteCount capacity = 64, OSStatus* status = nullptr) {
    std::vector<UInt8> out(capacity);
    ByteCount used = 0;
    OSStatus err = ICMCompressionSessionOptionsGetProperty(options, kClass, id, capacity, out.data(), &used);
    if (status != nullptr) *status = err;
    out.resize(err == noErr ? used : 0);
    return out;
  }
  // Expects the property to report exactly sizeof(T) bytes, so it does not suit an unset 'aver',
  // which reports 0; ReadAverage is for that. The copy is bounded by what arrived, and the rest of
  // the value stays zero.
  template <typename T>
  T GetAs(ComponentPropertyID id) {
    std::vector<UInt8> bytes = Get(id);
    T value{};
    EXPECT_EQ(bytes.size(), sizeof value);
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
  }

  // 'aver' as a reader sees it: the value written and the size the call says it used.
  struct Average {
    SInt32 value;
    ByteCount used;
  };
  Average ReadAverage() {
    // Starting from -1 and 99 shows whether the call really wrote both outputs, since an unset
    // rate must come back as 0 and 0.
    Average a{-1, 99};
    EXPECT_EQ(ICMCompressionSessionOptionsGetProperty(options, kClass,
                                                      kICMCompressionSessionOptionsPropertyID_AverageDataRate,
                                                      sizeof a.value, &a.value, &a.used),
              noErr);
    return a;
  }

  ICMCompressionSessionOptionsRef options = nullptr;
};

// The data-rate settings the library makes from the host's parameters, read back.
struct DataRateCase {
  // Becomes part of the test name, so it has to be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  bool average;  // 'aver' set (else 'hard')
  SInt32 bytesPerSecond;
  // Read only when average is false. Every duration has to be 1.0f, because the test compares with
  // that value.
  std::vector<ICMDataRateLimit> limits;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DataRateCase. Failures then show the case name instead of a dump of the object's bytes.
void PrintTo(const DataRateCase& c, std::ostream* os) { *os << c.name; }

class DataRateTableTest : public OptionsTest, public ::testing::WithParamInterface<DataRateCase> {};

// Sets one kind of rate and checks that it comes back unchanged while the other kind still reads
// as unset.
TEST_P(DataRateTableTest, ReadsBackAsSet) {
  const DataRateCase& c = GetParam();
  if (c.average) {
    ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_AverageDataRate, &c.bytesPerSecond, 4), noErr);
    EXPECT_EQ(GetAs<SInt32>(kICMCompressionSessionOptionsPropertyID_AverageDataRate), c.bytesPerSecond);
    EXPECT_TRUE(Get(kICMCompressionSessionOptionsPropertyID_DataRateLimits).empty());
  } else {
    ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_DataRateLimits, c.limits.data(),
                  c.limits.size() * sizeof(ICMDataRateLimit)),
              noErr);
    std::vector<UInt8> bytes = Get(kICMCompressionSessionOptionsPropertyID_DataRateLimits);
    ASSERT_EQ(bytes.size(), c.limits.size() * 8);
    for (std::size_t i = 0; i < c.limits.size(); ++i) {
      ICMDataRateLimit got;
      std::memcpy(&got, &bytes[i * 8], 8);
      EXPECT_EQ(got.dataSize, c.limits[i].dataSize) << i;
      // Comparing the bits proves that the float went through as it was, with no conversion or
      // rounding.
      UInt32 bits = 0;
      std::memcpy(&bits, &got.dataDuration, 4);
      EXPECT_EQ(bits, 0x3F800000u) << i;  // 1.0 s
    }
    // 'aver' is not set: its default is written, and no size is used.
    Average a = ReadAverage();
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(a.used, 0u);
  }
}

// AverageWrapped is the bit pattern 0x80000000, which is -2147483648 as SInt32, so a negative rate
// must come back unclamped. ZeroLimit shows that a limit of 0 bytes is stored as an entry and not
// treated as no limit.
INSTANTIATE_TEST_SUITE_P(
    SetCodecParams, DataRateTableTest,
    ::testing::Values(DataRateCase{"NoTarget", true, 0, {}}, DataRateCase{"Average800", true, 800 * 1024, {}},
                      DataRateCase{"AverageWrapped", true, static_cast<SInt32>(0x80000000u), {}},
                      DataRateCase{"OneLimit", false, 0, {{500 * 1024, 1.0f}}},
                      DataRateCase{"TwoLimits", false, 0, {{300 * 1024, 1.0f}, {500 * 1024, 1.0f}}},
                      DataRateCase{"ZeroLimit", false, 0, {{0, 1.0f}}}),
    [](const auto& p) { return std::string(p.param.name); });

// A rate never set and one set to 0 both leave the rate to the quality, but a reader can
// tell them apart by the size used; setting makes it stick, whatever value follows.
TEST_F(OptionsTest, AverageRateUnsetIsNotAverageRateZero) {
  Average unset = ReadAverage();
  EXPECT_EQ(unset.value, 0);
  EXPECT_EQ(unset.used, 0u);
  const SInt32 wrongSize = 0;
  EXPECT_EQ(Set(kICMCompressionSessionOptionsPropertyID_AverageDataRate, &wrongSize, 2), kQTPropertyBadValueSizeErr);
  EXPECT_EQ(ReadAverage().used, 0u);  // a refused value sets nothing
  // The first 0 shows that setting the default value already counts as set, and the last one that
  // going back to 0 does not undo it.
  for (SInt32 rate : {0, 409600, 0}) {
    ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_AverageDataRate, &rate, 4), noErr);
    Average set = ReadAverage();
    EXPECT_EQ(set.value, rate);
    EXPECT_EQ(set.used, 4u);
  }
}

// The properties with a fixed size, apart from the average rate, report their full size even
// before they are set, which is why GetAs works on them here.
TEST_F(OptionsTest, DefaultsReadBackBeforeAnythingIsSet) {
  EXPECT_EQ(ReadAverage().value, 0);
  EXPECT_EQ(GetAs<CodecQ>(kICMCompressionSessionOptionsPropertyID_Quality), codecNormalQuality);
  EXPECT_EQ(GetAs<Fixed>(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate), 0);
  EXPECT_EQ(GetAs<ICMMultiPassStorageRef>(kICMCompressionSessionOptionsPropertyID_MultiPassStorage), nullptr);
  EXPECT_TRUE(Get(kICMCompressionSessionOptionsPropertyID_DataRateLimits).empty());
  EXPECT_FALSE(ICMCompressionSessionOptionsGetAllowTemporalCompression(options));
  EXPECT_FALSE(ICMCompressionSessionOptionsGetAllowFrameReordering(options));
  EXPECT_FALSE(ICMCompressionSessionOptionsGetDurationsNeeded(options));
  EXPECT_FALSE(ICMCompressionSessionOptionsGetAllowFrameTimeChanges(options));
  EXPECT_EQ(ICMCompressionSessionOptionsGetMaxKeyFrameInterval(options), 0);
}

// All values are set before the first one is read, so a setter that overwrote another's field
// would show up.
TEST_F(OptionsTest, SettersReadBack) {
  ASSERT_EQ(ICMCompressionSessionOptionsSetAllowTemporalCompression(options, true), noErr);
  ASSERT_EQ(ICMCompressionSessionOptionsSetAllowFrameReordering(options, true), noErr);
  ASSERT_EQ(ICMCompressionSessionOptionsSetDurationsNeeded(options, true), noErr);
  ASSERT_EQ(ICMCompressionSessionOptionsSetAllowFrameTimeChanges(options, true), noErr);
  ASSERT_EQ(ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, 90), noErr);
  CodecQ quality = codecHighQuality;
  // Fixed is 16.16, so 30 frames per second is 30 << 16 = 1966080.
  Fixed rate = 30 << 16;
  ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_Quality, &quality, 4), noErr);
  ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, &rate, 4), noErr);
  EXPECT_TRUE(ICMCompressionSessionOptionsGetAllowTemporalCompression(options));
  EXPECT_TRUE(ICMCompressionSessionOptionsGetAllowFrameReordering(options));
  EXPECT_TRUE(ICMCompressionSessionOptionsGetDurationsNeeded(options));
  EXPECT_TRUE(ICMCompressionSessionOptionsGetAllowFrameTimeChanges(options));
  EXPECT_EQ(ICMCompressionSessionOptionsGetMaxKeyFrameInterval(options), 90);
  EXPECT_EQ(GetAs<CodecQ>(kICMCompressionSessionOptionsPropertyID_Quality), codecHighQuality);
  EXPECT_EQ(GetAs<Fixed>(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate), 30 << 16);
}

// Going from two entries to one checks that the stored list shrinks: 8 bytes must come back, not
// 16 with the old second entry behind the new one. The duration 0.5 is exact in binary, so
// comparing it with EXPECT_EQ is sound.
TEST_F(OptionsTest, ReplacedLimitsReadBackAsTheLastSet) {
  ICMDataRateLimit two[2] = {{1000, 1.0f}, {3000, 2.0f}};
  ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_DataRateLimits, two, 16), noErr);
  ICMDataRateLimit one = {700, 0.5f};
  ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_DataRateLimits, &one, 8), noErr);
  std::vector<UInt8> bytes = Get(kICMCompressionSessionOptionsPropertyID_DataRateLimits);
  ASSERT_EQ(bytes.size(), 8u);
  ICMDataRateLimit got;
  std::memcpy(&got, bytes.data(), 8);
  EXPECT_EQ(got.dataSize, 700);
  EXPECT_EQ(got.dataDuration, 0.5f);
}

TEST_F(OptionsTest, WrongSizesAndUnknownPropertiesAreRefused) {
  struct Case {
    ComponentPropertyClass cls;
    ComponentPropertyID id;
    ByteCount size;
    OSStatus expected;
  };
  // For the limits, 12 bytes is not a whole number of 8-byte entries, while 24 bytes is three
  // whole entries and is refused too, although other tests set one and two. The last row pairs a
  // known property with an unknown class, so the class has to be checked as well.
  const Case cases[] = {
      {kClass, kICMCompressionSessionOptionsPropertyID_AverageDataRate, 8, kQTPropertyBadValueSizeErr},
      {kClass, kICMCompressionSessionOptionsPropertyID_Quality, 2, kQTPropertyBadValueSizeErr},
      {kClass, kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, 0, kQTPropertyBadValueSizeErr},
      {kClass, kICMCompressionSessionOptionsPropertyID_DataRateLimits, 0, kQTPropertyBadValueSizeErr},
      {kClass, kICMCompressionSessionOptionsPropertyID_DataRateLimits, 12, kQTPropertyBadValueSizeErr},
      {kClass, kICMCompressionSessionOptionsPropertyID_DataRateLimits, 24, kQTPropertyBadValueSizeErr},
      {kClass, kICMCompressionSessionOptionsPropertyID_MultiPassStorage, 4, kQTPropertyBadValueSizeErr},
      {kClass, FOUR_CHAR_CODE("cput"), 4, kQTPropertyNotSupportedErr},
      {FOUR_CHAR_CODE("icsx"), kICMCompressionSessionOptionsPropertyID_Quality, 4, kQTPropertyNotSupportedErr},
  };
  // Larger than the biggest size in the table, 24 bytes, so the call has enough bytes to read in
  // every case.
  UInt8 value[32] = {};
  for (const Case& c : cases) {
    EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(options, c.cls, c.id, c.size, value), c.expected)
        << c.id << " size " << c.size;
  }
  // The refused calls changed nothing.
  EXPECT_EQ(GetAs<CodecQ>(kICMCompressionSessionOptionsPropertyID_Quality), codecNormalQuality);
  OSStatus err = noErr;
  // A buffer smaller than the value must give an error, not a shortened value.
  Get(kICMCompressionSessionOptionsPropertyID_Quality, 2, &err);
  EXPECT_EQ(err, kQTPropertyBadValueSizeErr);
  Get(FOUR_CHAR_CODE("cput"), 4, &err);
  EXPECT_EQ(err, kQTPropertyNotSupportedErr);
}

TEST_F(OptionsTest, HoldsAReferenceToItsStorage) {
  ICMMultiPassStorageRef first = nullptr;
  ICMMultiPassStorageRef second = nullptr;
  ASSERT_EQ(ICMMultiPassStorageCreateWithTemporaryFile(nullptr, nullptr, nullptr, 0, &first), noErr);
  ASSERT_EQ(ICMMultiPassStorageCreateWithTemporaryFile(nullptr, nullptr, nullptr, 0, &second), noErr);
  // The property value is the reference itself, so the call gets the address of the variable and
  // the size of a pointer.
  ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_MultiPassStorage, &first, sizeof first), noErr);
  EXPECT_EQ(CFGetRetainCount(first), 2);
  EXPECT_EQ(GetAs<ICMMultiPassStorageRef>(kICMCompressionSessionOptionsPropertyID_MultiPassStorage), first);
  ASSERT_EQ(Set(kICMCompressionSessionOptionsPropertyID_MultiPassStorage, &second, sizeof second), noErr);
  // The count was 2 before the replacement, so it also shows that reading the property above did
  // not add a reference the caller would have to release.
  EXPECT_EQ(CFGetRetainCount(first), 1);  // replaced: released
  EXPECT_EQ(CFGetRetainCount(second), 2);
  ICMMultiPassStorageRelease(first);

  ICMCompressionSessionOptionsRef copy = ICMCompressionSessionOptionsRetain(options);
  // Retain returns the same object, so both names share one count and each needs its own release.
  EXPECT_EQ(copy, options);
  EXPECT_EQ(CFGetRetainCount(options), 2);
  ICMCompressionSessionOptionsRelease(copy);
  ICMCompressionSessionOptionsRelease(options);  // last reference: the storage goes with it
  // TearDown would otherwise release an object that is already gone.
  options = nullptr;
  // The remaining reference is the one this test got at creation, which the last line gives back.
  EXPECT_EQ(CFGetRetainCount(second), 1);
  ICMMultiPassStorageRelease(second);
}

}  // namespace
