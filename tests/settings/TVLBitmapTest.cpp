// TVLBitmap on the GDI subset: the header it builds, the DIB section behind it, and the
// fallback when GDI refuses the size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "settings/TVLBitmap.h"

using namespace quorvel;

namespace {

struct BitmapCase {
  const char* name;
  int width;
  int height;
  int bitCount;
  int colourCount;
  bool passColours;  // hand a colour table over (also for depths that must not read it)
  int headerSize;    // expected
  DWORD rowBytes;    // expected biSizeImage / height
  int builtWidth;    // 1 after the fallback
  int builtHeight;
};

class TVLBitmapTest : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(TVLBitmapTest, BuildsTheHeaderAndTheSection) {
  const BitmapCase& c = GetParam();
  std::vector<RGBQUAD> colours(256);
  for (int i = 0; i < 256; ++i) colours[i] = {static_cast<BYTE>(i), static_cast<BYTE>(255 - i), 7, 0};
  const int before = GdiLiveObjectCount();
  {
    TVLBitmap bitmap(c.width, c.height, c.bitCount, c.colourCount, c.passColours ? colours.data() : nullptr);
    ASSERT_NE(bitmap.GetMemDC(), nullptr);
    EXPECT_EQ(bitmap.GetWidth(), c.builtWidth);
    EXPECT_EQ(bitmap.GetHeight(), c.builtHeight);
    ASSERT_NE(bitmap.GetBits(), nullptr);
    EXPECT_EQ(bitmap.GetHeaderSize(), c.headerSize);
    const BITMAPINFOHEADER& h = bitmap.GetHeader()->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biCompression, BI_RGB);
    EXPECT_EQ(h.biSizeImage, c.rowBytes * static_cast<DWORD>(c.builtHeight));
    EXPECT_EQ(h.biClrUsed, static_cast<DWORD>(c.builtWidth == c.width ? c.colourCount : 0));
    if (c.headerSize > 40) {
      EXPECT_EQ(std::memcmp(bitmap.GetHeader()->bmiColors, colours.data(), 4u * c.colourCount), 0);
    }

    // The section is the header's: its rows as wide, its memory writable to the last byte.
    DibDescription dib;
    ASSERT_TRUE(GetDibDescription(GetSelectedBitmap(bitmap.GetMemDC()), &dib));
    EXPECT_EQ(dib.rowBytes, static_cast<std::int64_t>(c.rowBytes));
    EXPECT_EQ(dib.bits, bitmap.GetBits());
    const std::int64_t rows = c.builtHeight < 0 ? -c.builtHeight : c.builtHeight;
    static_cast<unsigned char*>(bitmap.GetBits())[dib.rowBytes * rows - 1] = 0xAB;
  }
  EXPECT_EQ(GdiLiveObjectCount(), before);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, TVLBitmapTest,
                         ::testing::Values(BitmapCase{"Rgb32", 640, 480, 32, 0, false, 40, 2560, 640, 480},
                                           BitmapCase{"Rgb24PaddedRows", 3, 2, 24, 0, false, 40, 12, 3, 2},
                                           BitmapCase{"OneBitPaddedRows", 10, 3, 1, 2, true, 48, 4, 10, 3},
                                           BitmapCase{"Palette256", 16, 16, 8, 256, true, 1064, 16, 16, 16},
                                           BitmapCase{"HighColourIgnoresTable", 5, 5, 16, 0, true, 40, 12, 5, 5},
                                           BitmapCase{"TopDown", 4, -3, 32, 0, false, 40, 16, 4, -3},
                                           BitmapCase{"RefusedSizeFallsBack", 100000, 100000, 32, 0, false, 40, 4, 1,
                                                      1},
                                           BitmapCase{"ZeroHeightFallsBack", 8, 0, 32, 0, false, 40, 4, 1, 1},
                                           BitmapCase{"BadDepthFallsBack", 8, 8, 12, 0, false, 40, 4, 1, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

// A second MakeBitmap deselects and deletes the first section before it builds the next,
// in the same memory context.
TEST(TVLBitmapRebuild, SecondMakeBitmapReplacesTheFirst) {
  const int before = GdiLiveObjectCount();
  TVLBitmap bitmap(8, 8, 32, 0, nullptr);
  const HDC dc = bitmap.GetMemDC();
  const HBITMAP first = GetSelectedBitmap(dc);
  bitmap.MakeBitmap(20, 10, 24, 0, nullptr);
  EXPECT_EQ(bitmap.GetMemDC(), dc);
  EXPECT_EQ(bitmap.GetWidth(), 20);
  EXPECT_EQ(bitmap.GetHeight(), 10);
  EXPECT_EQ(bitmap.GetHeader()->bmiHeader.biSizeImage, 60u * 10u);
  DibDescription old;
  EXPECT_FALSE(GetDibDescription(first, &old)) << "the first section is gone";
  EXPECT_EQ(GdiLiveObjectCount(), before + 2);  // one context, one section
  bitmap.FreeBitmap();
  EXPECT_EQ(bitmap.GetBits(), nullptr);
  EXPECT_EQ(bitmap.GetWidth(), 0);
  EXPECT_EQ(bitmap.GetHeaderSize(), 0);
  EXPECT_EQ(GdiLiveObjectCount(), before + 1);
}

}  // namespace
