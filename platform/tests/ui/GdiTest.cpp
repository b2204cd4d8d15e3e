// The GDI subset, graphics worlds and the standard compression component without a
// display: handle checks, block transfers between layouts and depths, and the options an
// accepted choice gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Gdi.h"
#include "platform/MacMemory.h"
#include "platform/PlatformComponents.h"
#include "platform/QuickDraw.h"
#include "platform/StdCompression.h"
#include "platform/testing/DialogProbe.h"

namespace {

// Checks device contexts, DIB sections, graphics worlds and the standard compression component
// through their return codes and the bytes they leave in memory. Header zeroes the fields it does
// not set, so a picture is uncompressed unless a test says otherwise, and a positive height means
// bottom-up rows. Handles go through create, select, put back and delete in that order, because a
// bitmap still selected cannot be deleted. Pixel results are read straight from a locked world.
// The component tests share a fixture that opens one instance with DISPLAY unset.
BITMAPINFO Header(int width, int height, int bitCount) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = static_cast<WORD>(bitCount);
  return info;
}

// A wrong handle, a deleted one and one of the other kind are all refused.
TEST(Gdi, HandlesAreCheckedNotFollowed) {
  // Baseline for the last check of the test: the refused calls must leave no objects behind, and
  // each successful create must be matched by a delete.
  const int before = GdiLiveObjectCount();
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  BITMAPINFO info = Header(4, 4, 32);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  const auto asObject = [](auto h) { return reinterpret_cast<HGDIOBJ>(h); };

  EXPECT_EQ(SelectObject(dc, asObject(dc)), nullptr) << "a context is not a bitmap";
  EXPECT_EQ(SelectObject(reinterpret_cast<HDC>(bitmap), asObject(bitmap)), nullptr);
  // 0x1234 here and 0xdeadbeef below are invented values, so a call that dereferenced its handle
  // instead of looking it up would crash rather than return a refusal.
  EXPECT_EQ(SelectObject(reinterpret_cast<HDC>(0x1234), asObject(bitmap)), nullptr);
  EXPECT_EQ(DeleteObject(reinterpret_cast<HGDIOBJ>(0xdeadbeef)), 0);

  // SelectObject returns what was selected before, so a new context already holds a bitmap. It is
  // kept because putting it back is how the section is released later.
  HGDIOBJ stock = SelectObject(dc, asObject(bitmap));
  ASSERT_NE(stock, nullptr);
  HDC other = CreateCompatibleDC(dc);
  EXPECT_EQ(SelectObject(other, asObject(bitmap)), nullptr) << "selected into another context";
  EXPECT_EQ(DeleteObject(asObject(bitmap)), 0) << "still selected";
  // Getting the section back here also shows that the refused select and delete above left it in
  // dc. Only after this step can it be deleted.
  EXPECT_EQ(SelectObject(dc, stock), asObject(bitmap));
  EXPECT_EQ(DeleteObject(asObject(bitmap)), 1);
  EXPECT_EQ(DeleteObject(asObject(bitmap)), 0) << "already deleted";
  EXPECT_EQ(SelectObject(dc, asObject(bitmap)), nullptr);
  EXPECT_EQ(DeleteDC(other), 1);
  EXPECT_EQ(DeleteDC(dc), 1);
  EXPECT_EQ(DeleteDC(dc), 0);
  EXPECT_EQ(CreateCompatibleDC(dc), nullptr) << "a deleted context is no model";
  EXPECT_EQ(CreateDCA("PRINTER", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GdiLiveObjectCount(), before);
}

// One header that CreateDIBSection must refuse. The name becomes the suffix of the test's name, so
// it has to be unique and made of letters, digits or underscores.
struct RefusedHeader {
  const char* name;
  int width;
  int height;
  int bitCount;
  DWORD compression;
};
class GdiRefusal : public ::testing::TestWithParam<RefusedHeader> {};

TEST_P(GdiRefusal, SectionIsRefused) {
  const RefusedHeader& c = GetParam();
  BITMAPINFO info = Header(c.width, c.height, c.bitCount);
  info.bmiHeader.biCompression = c.compression;
  // Starts as a non-null value so that the null expected afterwards proves the failing call
  // cleared it.
  void* bits = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
  EXPECT_EQ(bits, nullptr);
}

// Each case spoils one property and keeps the others usable, so a refusal points at that property.
// The last one has dimensions that fit easily in an int, but 40000 * 40000 * 4 is 6,400,000,000
// bytes, more than 32 bits can count.
INSTANTIATE_TEST_SUITE_P(Headers, GdiRefusal,
                         ::testing::Values(RefusedHeader{"ZeroWidth", 0, 4, 32, BI_RGB},
                                           RefusedHeader{"NegativeWidth", -4, 4, 32, BI_RGB},
                                           RefusedHeader{"ZeroHeight", 4, 0, 32, BI_RGB},
                                           RefusedHeader{"Depth12", 4, 4, 12, BI_RGB},
                                           RefusedHeader{"Compressed", 4, 4, 8, 1},
                                           RefusedHeader{"ImageOver4GiB", 40000, 40000, 32, BI_RGB}),
                         [](const auto& param) { return std::string(param.param.name); });

// A bottom-up 24-bit and an 8-bit palette picture land upright in a top-down 32-bit
// graphics world; the 32-bit copy keeps every byte; the block is clipped to both bitmaps.
TEST(Gdi, BitBltConvertsLayoutsAndDepths) {
  // Rect is ordered top, left, bottom, right, so this is 5 pixels wide and 3 high.
  Rect bounds{0, 0, 3, 5};
  GWorldPtr world = nullptr;
  ASSERT_EQ(QTNewGWorld(&world, k32BGRAPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
  PixMapHandle pm = GetGWorldPixMap(world);
  ASSERT_TRUE(LockPixels(pm));
  EXPECT_EQ(GetPixelsState(pm) & pixelsLocked, pixelsLocked);
  // 5 pixels of 4 bytes with no padding. The stride of 20 in worldPixel and the 60-byte fills
  // below rely on this.
  ASSERT_EQ(GetPixRowBytes(pm), 20);
  auto worldPixel = [&](int x, int y) { return reinterpret_cast<const BYTE*>(GetPixBaseAddr(pm) + y * 20 + x * 4); };

  HDC src = CreateCompatibleDC(nullptr);
  for (int bitCount : {24, 8, 32}) {
    SCOPED_TRACE(bitCount);
    // Header and palette lie next to each other, as a BITMAPINFO with a longer colour table does.
    // The same three colours also serve as the expected pixels at every depth, since RGBQUAD holds
    // blue, green, red in the order the world stores them.
    struct {
      BITMAPINFOHEADER header;
      RGBQUAD colours[3];
    } info{Header(5, 3, bitCount).bmiHeader, {{10, 20, 30, 0}, {40, 50, 60, 0}, {70, 80, 90, 0}}};
    // Zero would mean a full table of 256 entries for an 8-bit picture, which is more than the
    // three that follow this header.
    info.header.biClrUsed = bitCount == 8 ? 3 : 0;
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(src, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(section, nullptr);
    HGDIOBJ old = SelectObject(src, reinterpret_cast<HGDIOBJ>(section));
    // DIB rows are padded to a multiple of 4 bytes: 5 pixels take 16 bytes at 24 bits, 8 at 8 bits
    // and 20 at 32 bits.
    const std::int64_t rowBytes = DibRowBytes(5, bitCount);
    // Memory row r is picture row 2 - r; pixel (x, y) gets colour index y, fourth byte x.
    for (int r = 0; r < 3; ++r) {
      BYTE* row = static_cast<BYTE*>(bits) + r * rowBytes;
      const int y = 2 - r;
      for (int x = 0; x < 5; ++x) {
        if (bitCount == 8) {
          row[x] = static_cast<BYTE>(y);
        } else {
          const int bytes = bitCount / 8;
          std::memcpy(row + x * bytes, &info.colours[y], static_cast<std::size_t>(bytes));
          // Gives the otherwise unused fourth byte a value that differs along the row, so a copy
          // that drops or fills it is noticed.
          if (bytes == 4) row[x * 4 + 3] = static_cast<BYTE>(x);
        }
      }
    }
    // 0xEE appears in none of the colours, so a pixel the transfer missed cannot pass for a copied
    // one.
    std::memset(GetPixBaseAddr(pm), 0xEE, 60);
    ASSERT_EQ(BitBlt(GetPortHDC(world), 0, 0, 5, 3, src, 0, 0, SRCCOPY), 1);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        const BYTE* p = worldPixel(x, y);
        // Only blue, green and red are compared here. The fourth byte is checked just for the
        // 32-bit source, the only one that carries it.
        EXPECT_EQ(std::memcmp(p, &info.colours[y], 3), 0) << x << "," << y;
        if (bitCount == 32) {
          EXPECT_EQ(p[3], x);
        }
      }
    }
    // Clipped: a block hanging over the edges copies only what both have.
    std::memset(GetPixBaseAddr(pm), 0xEE, 60);
    // From (3, 1) the world has room for 2 by 2 pixels of the 10 by 10 asked for, and the call
    // still succeeds. World (3, 1) gets source (0, 0), colour 0, and world (4, 2) gets source (1,
    // 1), colour 1. The pixels just left of and above the block must keep the fill.
    ASSERT_EQ(BitBlt(GetPortHDC(world), 3, 1, 10, 10, src, 0, 0, SRCCOPY), 1);
    EXPECT_EQ(std::memcmp(worldPixel(3, 1), &info.colours[0], 3), 0);
    EXPECT_EQ(std::memcmp(worldPixel(4, 2), &info.colours[1], 3), 0);
    EXPECT_EQ(worldPixel(2, 1)[0], 0xEE);
    EXPECT_EQ(worldPixel(3, 0)[0], 0xEE);
    // The section has to leave the context before it is deleted, or DeleteObject would refuse and
    // the object would stay alive for the next depth.
    SelectObject(src, old);
    DeleteObject(reinterpret_cast<HGDIOBJ>(section));
  }
  // A raster operation other than the plain copy used above is reported as a failure.
  EXPECT_EQ(BitBlt(GetPortHDC(world), 0, 0, 1, 1, src, 0, 0, 0x00EE0086 /* SRCPAINT */), 0);
  DeleteDC(src);
  UnlockPixels(pm);
  EXPECT_EQ(GetPixelsState(pm) & pixelsLocked, 0u);
  DisposeGWorld(world);
}

TEST(GWorld, RefusesWhatItCannotMakeAndForgetsWhatIsDisposed) {
  GWorldPtr world = nullptr;
  // Bottom equals top, so the height is zero although the width is 10.
  const Rect empty{0, 0, 0, 10};
  // 40000 - 65536 = -25536, which puts the right edge left of the left edge.
  const Rect negative{0, 0, 10, static_cast<SInt16>(-25536)};  // a width of 40000 in 16 bits
  const Rect ok{0, 0, 2, 2};
  EXPECT_EQ(QTNewGWorld(&world, k32BGRAPixelFormat, &empty, nullptr, nullptr, 0), paramErr);
  EXPECT_EQ(QTNewGWorld(&world, k32BGRAPixelFormat, &negative, nullptr, nullptr, 0), paramErr);
  EXPECT_EQ(QTNewGWorld(&world, FOUR_CHAR_CODE("2vuy"), &ok, nullptr, nullptr, 0), paramErr);
  EXPECT_EQ(world, nullptr);

  // The current port is state shared by the whole process. It is saved here and set again before
  // the world is disposed, so that the disposed world is not left current.
  CGrafPtr screen = nullptr;
  GDHandle device = nullptr;
  GetGWorld(&screen, &device);
  EXPECT_NE(screen, nullptr);
  ASSERT_EQ(QTNewGWorld(&world, k32BGRAPixelFormat, &ok, nullptr, nullptr, 0), noErr);
  SetGWorld(world, nullptr);
  CGrafPtr current = nullptr;
  GetGWorld(&current, &device);
  EXPECT_EQ(current, world);
  SetGWorld(screen, nullptr);
  HDC dc = GetPortHDC(world);
  HBITMAP bitmap = GetPortHBITMAP(world);
  EXPECT_NE(dc, nullptr);
  // A world's bitmap is already selected into its context, which is why BitBlt can draw into a
  // world without a SelectObject first.
  EXPECT_EQ(GetSelectedBitmap(dc), bitmap);
  // Taken before disposal on purpose: the pixmap, the bitmap and the world pointer are all used
  // again afterwards, to show that stale values are recognised.
  PixMapHandle pm = GetGWorldPixMap(world);
  DisposeGWorld(world);
  EXPECT_EQ(GetPortHDC(world), nullptr);
  EXPECT_EQ(GetGWorldPixMap(world), nullptr);
  EXPECT_FALSE(LockPixels(pm));
  DibDescription gone;
  EXPECT_FALSE(GetDibDescription(bitmap, &gone));
  // A readable address that never was a world must be refused too, so being able to read the
  // memory is not enough to pass.
  EXPECT_EQ(GetPortHDC(reinterpret_cast<GrafPtr>(&gone)), nullptr);
}

// The component without a display: its calls on a closed instance are refused, the dialog
// fails without starting the helper, and settings put in give the options they stand for.
class StdCompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvel::platform::RegisterComponents();
    // The text is copied before unsetenv, because the pointer getenv returns need not stay valid
    // once the environment changes.
    const char* display = std::getenv("DISPLAY");
    saved_ = display != nullptr ? display : "";
    hadDisplay_ = display != nullptr;
    unsetenv("DISPLAY");
    // The probe keeps counts across tests, so helpersStarted must begin at zero for the check that
    // no helper ran.
    ResetDialogProbe();
    ASSERT_EQ(OpenADefaultComponent(StandardCompressionType, StandardCompressionSubType, &ci_), noErr);
  }
  void TearDown() override {
    // A test that closes the instance itself sets ci_ to null, which keeps it from being closed a
    // second time here.
    if (ci_ != nullptr) CloseComponent(ci_);
    if (hadDisplay_) setenv("DISPLAY", saved_.c_str(), 1);
  }
  ComponentInstance ci_ = nullptr;
  std::string saved_;
  // Tells an unset DISPLAY from one set to an empty string, which saved_ alone cannot.
  bool hadDisplay_ = false;
};

TEST_F(StdCompressionTest, OnlyTheImageComponentOpensAndClosedInstancesAreRefused) {
  ComponentInstance other = nullptr;
  EXPECT_EQ(OpenADefaultComponent(StandardCompressionType, FOUR_CHAR_CODE("audi"), &other), invalidComponentID);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(CloseComponent(ci_), noErr);
  // ci_ keeps its old value after closing, so this call and those below present a stale instance
  // rather than a null one.
  EXPECT_EQ(CloseComponent(ci_), invalidComponentID);
  long flags = 0;
  EXPECT_EQ(SCSetInfo(ci_, scPreferenceFlagsType, &flags), badComponentInstance);
  EXPECT_EQ(SCRequestSequenceSettings(ci_), badComponentInstance);
  ICMCompressionSessionOptionsRef options = nullptr;
  EXPECT_EQ(SCCopyCompressionSessionOptions(ci_, &options), badComponentInstance);
  ci_ = nullptr;
}

TEST_F(StdCompressionTest, NoDisplayFailsAtOnce) {
  EXPECT_NE(SCRequestSequenceSettings(ci_), noErr);
  // Now a display is named, but one where no server is expected. The failure has to be found
  // before a helper is launched, as the zero count below demands.
  setenv("DISPLAY", ":65001", 1);
  EXPECT_NE(SCRequestSequenceSettings(ci_), noErr);
  EXPECT_EQ(DialogProbeSnapshot().helpersStarted, 0);
}

TEST_F(StdCompressionTest, OptionsStandForTheSettings) {
  ICMCompressionSessionOptionsRef options = nullptr;
  EXPECT_EQ(SCCopyCompressionSessionOptions(ci_, &options), paramErr) << "session encoding not allowed yet";
  // Asking for session options is an error until this flag is set, so the flag has to go in before
  // the copy below.
  long flags = scAllowEncodingWithCompressionSession;
  ASSERT_EQ(SCSetInfo(ci_, scPreferenceFlagsType, &flags), noErr);

  SCImageSettings s;
  // Frame rates are 16.16 fixed point: 25 << 16 is 25 frames a second, and the same value must
  // come back as the expected frame rate.
  s.frameRate = 25 << 16;
  s.keyFrames = SCImageSettings::kKeyFramesAll;
  s.dataRate = SCImageSettings::kDataRateLimit;
  // 2000 kbit is 2,000,000 bits or 250,000 bytes, the dataSize expected below.
  s.dataRateLimitKbit = 2000;
  s.quality = codecHighQuality;
  s.frameReordering = false;
  s.multiPass = true;
  ASSERT_EQ(SCSetInfo(ci_, scSettingsStateType, &s), noErr);
  ASSERT_EQ(SCCopyCompressionSessionOptions(ci_, &options), noErr);
  ASSERT_NE(options, nullptr);
  // Making every frame a key frame is expressed as a longest interval of 1.
  EXPECT_EQ(ICMCompressionSessionOptionsGetMaxKeyFrameInterval(options), 1);
  EXPECT_FALSE(ICMCompressionSessionOptionsGetAllowFrameReordering(options));
  // There is room for two limits, so the returned size shows that just one was written.
  ICMDataRateLimit limits[2] = {};
  ByteCount size = 0;
  ASSERT_EQ(ICMCompressionSessionOptionsGetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_DataRateLimits,
                                                    sizeof limits, limits, &size),
            noErr);
  EXPECT_EQ(size, sizeof(ICMDataRateLimit));
  EXPECT_EQ(limits[0].dataSize, 250000);
  SInt32 value = 0;
  ICMCompressionSessionOptionsGetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                          kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, sizeof value,
                                          &value, &size);
  EXPECT_EQ(value, 25 << 16);
  ICMMultiPassStorageRef storage = nullptr;
  ICMCompressionSessionOptionsGetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                          kICMCompressionSessionOptionsPropertyID_MultiPassStorage, sizeof storage,
                                          &storage, &size);
  EXPECT_NE(storage, nullptr);
  ICMCompressionSessionOptionsRelease(options);

  // A compressor list without anything this component can use leaves no dialog to show.
  const OSType jpeg = FOUR_CHAR_CODE("jpeg");
  Handle list = nullptr;
  ASSERT_EQ(PtrToHand(&jpeg, &list, sizeof jpeg), noErr);
  EXPECT_EQ(SCSetInfo(ci_, scCompressionListType, &list), noErr);
  // Disposed before the request is made, so the restriction has to outlast the caller's handle.
  // DISPLAY is unset here as well, yet the error expected is the one for the codec list.
  DisposeHandle(list);
  EXPECT_EQ(SCRequestSequenceSettings(ci_), noCodecErr);
}

}  // namespace
