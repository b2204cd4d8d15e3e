// The CF subset and the '2vuy' pixel buffer pools.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/CoreFoundation.h"

namespace {

// Checks the ownership and conversion rules that callers of the CF calls depend on, then uses
// those calls to configure pixel buffer pools. Objects from the small creation helpers belong to
// the test, which releases them once a dictionary has taken its own reference. Pool tests pack
// width, height and format into such a dictionary, create a pool from it, then draw a buffer and
// examine its rows while it is locked. Refused pools are checked for both their result code and
// the output pointer.
CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

// The caller owns the returned number and has to release it, even after storing it in a
// dictionary.
CFNumberRef Int(SInt32 v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

// Follows retain counts through insert, replace and dictionary release, so both a leak and an
// early free show up as a wrong count.
TEST(CFDictionaryTest, StringKeysCompareByValueAndEntriesAreRetained) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef key = Str("Width");
  CFNumberRef first = Int(640);
  CFNumberRef second = Int(320);
  CFDictionarySetValue(dict, key, first);
  // One reference from creation plus one held by the dictionary.
  EXPECT_EQ(CFGetRetainCount(first), 2);
  EXPECT_EQ(CFGetRetainCount(key), 2);

  // A separate object with equal text: finding the entry through it shows that lookup compares
  // contents, not addresses.
  CFStringRef sameText = Str("Width");
  EXPECT_EQ(CFDictionaryGetValue(dict, sameText), first);
  CFDictionarySetValue(dict, sameText, second);  // replaces, releasing the old value
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);
  EXPECT_EQ(CFGetRetainCount(first), 1);
  EXPECT_EQ(CFDictionaryGetValue(dict, key), second);
  CFStringRef other = Str("Height");
  EXPECT_EQ(CFDictionaryGetValue(dict, other), nullptr);

  CFRelease(dict);
  // Back to the creator's reference alone, so releasing the dictionary gave up its hold on both
  // the value and the key.
  EXPECT_EQ(CFGetRetainCount(second), 1);
  EXPECT_EQ(CFGetRetainCount(key), 1);
  for (CFTypeRef object :
       {CFTypeRef(key), CFTypeRef(sameText), CFTypeRef(other), CFTypeRef(first), CFTypeRef(second)}) {
    CFRelease(object);
  }
}

TEST(CFBooleanTest, SharedConstantsAreNeverFreed) {
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  // These releases have no matching retain; an ordinary object would be gone after the first.
  for (int i = 0; i < 3; ++i) CFRelease(kCFBooleanTrue);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
}

// Each value is stored as 64 bits and read back as another type, which must fail if the value is
// out of that type's range. For example, 127 fits a signed 8-bit number but 128 does not, and 1LL
// << 31 is one above the largest signed 32-bit value.
TEST(CFNumberTest, ConvertsWhenTheValueFits) {
  struct Case {
    SInt64 stored;
    CFNumberType as;
    bool fits;
  };
  const Case cases[] = {
      {127, kCFNumberSInt8Type, true},         {128, kCFNumberSInt8Type, false},
      {-32768, kCFNumberSInt16Type, true},     {1LL << 31, kCFNumberSInt32Type, false},
      {0x32767579, kCFNumberSInt32Type, true}, {1LL << 40, kCFNumberSInt64Type, true},
      {1LL << 40, kCFNumberIntType, false},    {-5, kCFNumberLongType, true},
  };
  for (const Case& c : cases) {
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &c.stored);
    SInt64 out = 0;  // large enough for every type
    EXPECT_EQ(CFNumberGetValue(n, c.as, &out) != 0, c.fits) << c.stored << " as " << c.as;
    CFRelease(n);
  }
  // Losing a fraction does not count as failing to fit: 2.5 converts successfully and is cut to 2.
  double half = 2.5;
  CFNumberRef real = CFNumberCreate(nullptr, kCFNumberFloat64Type, &half);
  int truncated = 0;
  EXPECT_TRUE(CFNumberGetValue(real, kCFNumberIntType, &truncated));
  EXPECT_EQ(truncated, 2);
  CFRelease(real);
}

TEST(CFStringTest, KeepsItsTextAndRefusesNonAsciiAsAscii) {
  CFStringRef s = Str("PixelFormatType");
  EXPECT_STREQ(CFStringGetCStringPtr(s, kCFStringEncodingASCII), "PixelFormatType");
  CFRelease(s);
  // The bytes 0xC3 0xA9 lie above 0x7F, so creation as ASCII has to return null. The same bytes
  // are accepted as UTF-8, and then only the request for an ASCII pointer is refused.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xc3\xa9", kCFStringEncodingASCII), nullptr);
  CFStringRef utf8 = Str("caf\xc3\xa9");
  EXPECT_EQ(CFStringGetCStringPtr(utf8, kCFStringEncodingASCII), nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(utf8, kCFStringEncodingUTF8), "caf\xc3\xa9");
  CFRelease(utf8);
}

// Builds the attributes a pool is created from; the caller releases the dictionary. Each key is a
// fresh string object, so the pool can find its entries only by comparing text.
CFMutableDictionaryRef PoolAttributes(SInt32 width, SInt32 height, SInt32 format) {
  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  const std::pair<const char*, SInt32> entries[] = {{"Width", width}, {"Height", height}, {"PixelFormatType", format}};
  for (const auto& [key, value] : entries) {
    CFStringRef k = Str(key);
    CFNumberRef n = Int(value);
    CFDictionarySetValue(d, k, n);
    // The dictionary retained both objects when they were set, so dropping the local references
    // leaves it as their only owner.
    CFRelease(k);
    CFRelease(n);
  }
  return d;
}

class PixelBufferRowsTest : public ::testing::TestWithParam<int> {};

// Rows hold the padded pair of an odd width and start on vector boundaries.
TEST_P(PixelBufferRowsTest, RowsAreAlignedAndHoldAWholeLastPair) {
  const int width = GetParam();
  CFMutableDictionaryRef attributes = PoolAttributes(width, 3, static_cast<SInt32>(k2vuyPixelFormat));
  CVPixelBufferPoolRef pool = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attributes, &pool), kCVReturnSuccess);
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &buffer), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetWidth(buffer), static_cast<std::size_t>(width));
  EXPECT_EQ(CVPixelBufferGetHeight(buffer), 3u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), k2vuyPixelFormat);
  const std::size_t rowBytes = CVPixelBufferGetBytesPerRow(buffer);
  EXPECT_EQ(rowBytes % kCVPixelBufferRowAlignment, 0u);
  // Two pixels share four bytes, so width 33 occupies 34 pixels, or 68 bytes, which is exactly 2 *
  // (33 + 1). For even widths the bound asks for two bytes beyond the pixels: width 32 fills 64
  // bytes but needs at least 66, so a row of exactly 64 would fail.
  EXPECT_GE(rowBytes, 2u * (width + 1));

  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), nullptr);  // not locked
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  auto* base = static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffer));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % kCVPixelBufferRowAlignment, 0u);
  base[3 * rowBytes - 1] = 0xAB;  // the whole buffer is writable (sanitizer builds check it)
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);

  // A buffer keeps its pool alive.
  CVPixelBufferPoolRelease(pool);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), rowBytes);
  CVPixelBufferRelease(buffer);
  CFRelease(attributes);
}

// The extremes are a single pixel and a full 1920 row; the others sit on or beside multiples of 16
// and 32, where rounding up to the alignment is most likely to be off by one.
INSTANTIATE_TEST_SUITE_P(Widths, PixelBufferRowsTest, ::testing::Values(1, 2, 15, 16, 31, 32, 33, 1919, 1920));

TEST(PixelBufferPoolTest, RefusesAttributesItCannotServe) {
  struct Case {
    SInt32 width;
    SInt32 height;
    SInt32 format;
    CVReturn expected;
  };
  const Case cases[] = {
      {0, 10, static_cast<SInt32>(k2vuyPixelFormat), kCVReturnInvalidSize},
      {10, -1, static_cast<SInt32>(k2vuyPixelFormat), kCVReturnInvalidSize},
      {10, 10, static_cast<SInt32>(FOUR_CHAR_CODE("BGRA")), kCVReturnInvalidPixelFormat},
  };
  for (const Case& c : cases) {
    CFMutableDictionaryRef attributes = PoolAttributes(c.width, c.height, c.format);
    // Starts as a non-null dummy, so the null check below proves that a failed creation clears the
    // output rather than leaving it untouched.
    CVPixelBufferPoolRef pool = reinterpret_cast<CVPixelBufferPoolRef>(1);
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attributes, &pool), c.expected);
    EXPECT_EQ(pool, nullptr);
    CFRelease(attributes);
  }
  CVPixelBufferPoolRef pool = nullptr;
  // With no attributes at all, only failure is required, not a particular code.
  EXPECT_NE(CVPixelBufferPoolCreate(nullptr, nullptr, nullptr, &pool), kCVReturnSuccess);
}

}  // namespace
