// Files past 4 GiB, written to a sparse stream so that no sample data is stored: the
// 'mdat' size moves into the 'wide' placeholder once 32 bits no longer hold it, and a track
// switches to 'co64' once one of its chunks starts past 4 GiB.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "MovieModel.h"
#include "MovieTestSupport.h"
#include "TestStreams.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

constexpr UInt64 k4GiB = UInt64(1) << 32;
constexpr UInt64 kDataStart = 36;  // ftyp 20 + wide 8 + mdat header 8

// Sample data that costs no memory: pages of zeros that are never touched.
class ZeroPages {
 public:
  explicit ZeroPages(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const UInt8*>(p);
  }
  ~ZeroPages() {
    if (data_) munmap(const_cast<UInt8*>(data_), size_);
  }
  const UInt8* data() const { return data_; }

 private:
  const UInt8* data_ = nullptr;
  std::size_t size_;
};

struct LayoutCase {
  const char* name;
  std::vector<UInt64> sampleSizes;
  bool wideMdat;
  bool wideOffsets;
};

// Sizes that put the second sample's offset (its chunk's) at exactly `offset`.
std::vector<UInt64> SecondSampleAt(UInt64 offset, UInt64 secondSize) {
  return {offset - kDataStart, secondSize};
}

class LargeFileTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LargeFileTest, SwitchesToSixtyFourBitsWhereNeeded) {
  const LayoutCase& c = GetParam();
  ZeroPages zeros(k4GiB);
  if (!zeros.data()) GTEST_SKIP() << "no 4 GiB of address space for the sample data";

  SparseByteStream file;
  VideoMovie m;
  ASSERT_EQ(CreateMovieStorageOnStream(std::make_unique<FaultyByteStream>(file, FaultyByteStream::Fault{}), nullptr,
                                       &m.dh, &m.movie),
            noErr);
  ASSERT_EQ(AddVideoTrack(&m, 64, 48), noErr);
  DescriptionPtr desc = MakeImageDescription(64, 48);
  UInt64 payload = 0;
  for (UInt64 size : c.sampleSizes) {
    ASSERT_EQ(AddMediaSample2(m.media, zeros.data(), size, 40, 0, reinterpret_cast<SampleDescriptionHandle>(desc.get()),
                              1, 0, nullptr),
              noErr);
    payload += size;
  }
  ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);

  MovieInfo info;
  ASSERT_EQ(ReadMovie(file, &info), noErr);
  std::vector<OSType> types;
  for (const AtomNode& a : info.atoms) types.push_back(a.type);
  if (c.wideMdat) {
    // The 16-byte header starts where 'wide' stood, so the data did not move.
    EXPECT_EQ(types, (std::vector<OSType>{FOUR_CHAR_CODE("ftyp"), FOUR_CHAR_CODE("mdat"), FOUR_CHAR_CODE("moov")}));
    EXPECT_EQ(info.atoms[1].offset, 20u);
    EXPECT_EQ(info.atoms[1].headerSize, 16u);
    EXPECT_EQ(info.atoms[1].size, 16 + payload);
  } else {
    EXPECT_EQ(types, (std::vector<OSType>{FOUR_CHAR_CODE("ftyp"), FOUR_CHAR_CODE("wide"), FOUR_CHAR_CODE("mdat"),
                                          FOUR_CHAR_CODE("moov")}));
    EXPECT_EQ(info.atoms[2].headerSize, 8u);
    EXPECT_EQ(info.atoms[2].size, 8 + payload);
  }
  ASSERT_EQ(info.tracks.size(), 1u);
  const TrackInfo& t = info.tracks[0];
  EXPECT_EQ(t.wideChunkOffsets, c.wideOffsets);
  ASSERT_EQ(t.samples.size(), c.sampleSizes.size());
  UInt64 offset = kDataStart;
  for (std::size_t i = 0; i < t.samples.size(); ++i) {
    EXPECT_EQ(t.samples[i].offset, offset) << i;
    EXPECT_EQ(t.samples[i].size, c.sampleSizes[i]) << i;
    offset += c.sampleSizes[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, LargeFileTest,
    ::testing::Values(
        // 8 + payload == 0xFFFFFFFF still fits the 32-bit size.
        LayoutCase{"MdatSizeFitsExactly", {0xFFFFFFFFu - 8 - 1000, 1000}, false, false},
        LayoutCase{"MdatSizeOneByteTooLarge", {0xFFFFFFFFu - 8 - 999, 1000}, true, false},
        // Data past 4 GiB with every chunk starting below it keeps 'stco'.
        LayoutCase{"LastChunkAtTheLast32BitOffset", SecondSampleAt(0xFFFFFFFFu, 1 << 20), true, false},
        LayoutCase{"LastChunkPast32Bits", SecondSampleAt(k4GiB, 1 << 20), true, true},
        LayoutCase{"ManySamplesPast4GiB", std::vector<UInt64>(66, UInt64(64) << 20), true, true}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

}  // namespace
