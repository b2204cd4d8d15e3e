// The shared big-endian helpers and atom builder: the bytes of nested atoms, full atoms and
// MPEG-4 descriptors, whose sizes and lengths are filled in when they end.
#include <gtest/gtest.h>

#include <vector>

#include "platform/AtomBuilder.h"
#include "platform/BigEndian.h"

namespace {

using namespace quorvel::core;

TEST(AtomBuilderTest, NestedAtomsAndDescriptorsGetTheirSizes) {
  AtomBuilder b;
  b.Begin(FOUR_CHAR_CODE("wave"));
  b.BeginFull(FOUR_CHAR_CODE("esds"), 1, 0x020304);
  b.BeginDescriptor(0x03);
  b.U16(0x0102);
  b.BeginDescriptor(0x05);
  b.U24(0x0A0B0C);
  b.End();
  b.End();
  b.End();
  b.Atom(0, {});
  EXPECT_FALSE(b.ok()) << "'wave' is still open";
  b.End();
  ASSERT_TRUE(b.ok());
  const std::vector<UInt8> expected = {
      0,    0,    0,    43,   'w', 'a', 'v', 'e',              // 8 + esds 27 + terminator 8
      0,    0,    0,    27,   'e', 's', 'd', 's', 1, 2, 3, 4,  // 12 + descriptor 15
      0x03, 0x80, 0x80, 0x80, 10,  1,   2,                     // length 10: 2 + descriptor 8
      0x05, 0x80, 0x80, 0x80, 3,   10,  11,  12,               // length 3
      0,    0,    0,    8,    0,   0,   0,   0,                // an empty atom of type 0
  };
  EXPECT_EQ(b.bytes(), expected);
}

TEST(AtomBuilderTest, NumbersAreBigEndian) {
  std::vector<UInt8> out;
  AppendU16(out, 0x0102);
  AppendU24(out, 0x030405);
  AppendU32(out, 0x06070809);
  AppendU64(out, 0x0A0B0C0D0E0F1011);
  EXPECT_EQ(out, (std::vector<UInt8>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(LoadU16(out.data()), 0x0102);
  EXPECT_EQ(LoadU24(out.data() + 2), 0x030405u);
  EXPECT_EQ(LoadU32(out.data() + 5), 0x06070809u);
  EXPECT_EQ(LoadU64(out.data() + 9), 0x0A0B0C0D0E0F1011u);
  UInt8 stored[8] = {};
  StoreU64(stored, 0xF1F2F3F4F5F6F7F8u);
  EXPECT_EQ(LoadU64(stored), 0xF1F2F3F4F5F6F7F8u);
  EXPECT_EQ(stored[0], 0xF1);
}

}  // namespace
