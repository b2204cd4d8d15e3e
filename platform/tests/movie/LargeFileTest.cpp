// Files past 4 GiB, written to a sparse stream so that no sample data is stored: the
// 'mdat' size moves into the 'wide' placeholder once 32 bits no longer hold it, and a track
// switches to 'co64' once one of its chunks starts past 4 GiB.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "FragmentTestSupport.h"
#include "MovieModel.h"
#include "MovieTestSupport.h"
#include "TestStreams.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

constexpr UInt64 k4GiB = UInt64(1) << 32;
constexpr UInt64 kSmall = 1000;

// Where the first sample lands, and how many bytes the 'mdat' of the finished file holds
// besides the samples (the first 'moov', segment headers, the fragment), measured on a
// recording of two small samples.
struct Overhead {
  UInt64 firstSample = 0;
  UInt64 mdatExtra = 0;
};
Overhead MeasureOverhead() {
  MemoryByteStream file;
  VideoMovie m;
  Overhead o;
  CreateMovieStorageOnStream(std::make_unique<FaultyByteStream>(file, FaultyByteStream::Fault{}), nullptr, &m.dh,
                             &m.movie);
  AddVideoTrack(&m, 64, 48);
  DescriptionPtr desc = MakeImageDescription(64, 48);
  std::vector<UInt8> data(kSmall);
  for (int i = 0; i < 2; ++i) {
    AddMediaSample2(m.media, data.data(), data.size(), 40, 0, reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1,
                    0, nullptr);
  }
  FinishRecording(m.movie, m.media, m.dh);
  MovieInfo info;
  if (ReadMovie(file, &info) != noErr) return o;
  o.firstSample = info.tracks.at(0).samples.at(0).offset;
  o.mdatExtra = info.atoms.at(2).payloadSize() - 2 * kSmall;
  return o;
}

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

// The sizes of the samples: the two-sample cases put the finished 'mdat' size (8 + payload)
// at 0xFFFFFFFF plus mdatPastLimit, or the second sample at secondAt.
struct LayoutCase {
  const char* name;
  enum Kind { kMdatSize, kSecondAt, kMany, kLargeSegment } kind;
  SInt64 mdatPastLimit;
  UInt64 secondAt;
  bool wideMdat;
  bool wideOffsets;
};

std::vector<UInt64> SampleSizes(const LayoutCase& c, const Overhead& o) {
  switch (c.kind) {
    case LayoutCase::kMdatSize:
      return {UInt64(SInt64(0xFFFFFFFFu) - 8 - SInt64(o.mdatExtra) - SInt64(kSmall) + c.mdatPastLimit), kSmall};
    case LayoutCase::kSecondAt:
      return {c.secondAt - o.firstSample, 1 << 20};
    case LayoutCase::kMany:
      return std::vector<UInt64>(66, UInt64(64) << 20);
    case LayoutCase::kLargeSegment:
      return {UInt64(3) << 30, UInt64(3) << 30};
  }
  return {};
}

class LargeFileTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LargeFileTest, SwitchesToSixtyFourBitsWhereNeeded) {
  const LayoutCase& c = GetParam();
  ZeroPages zeros(k4GiB);
  if (!zeros.data()) GTEST_SKIP() << "no 4 GiB of address space for the sample data";

  const Overhead overhead = MeasureOverhead();
  ASSERT_GT(overhead.firstSample, 0u);
  const std::vector<UInt64> sizes = SampleSizes(c, overhead);
  SparseByteStream file;
  VideoMovie m;
  ASSERT_EQ(CreateMovieStorageOnStream(std::make_unique<FaultyByteStream>(file, FaultyByteStream::Fault{}), nullptr,
                                       &m.dh, &m.movie),
            noErr);
  ASSERT_EQ(AddVideoTrack(&m, 64, 48), noErr);
  DescriptionPtr desc = MakeImageDescription(64, 48);
  for (UInt64 size : sizes) {
    ASSERT_EQ(AddMediaSample2(m.media, zeros.data(), size, 40, 0, reinterpret_cast<SampleDescriptionHandle>(desc.get()),
                              1, 0, nullptr),
              noErr);
  }
  ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);

  MovieInfo info;
  ASSERT_EQ(ReadMovie(file, &info), noErr);
  std::vector<OSType> types;
  for (const AtomNode& a : info.atoms) types.push_back(a.type);
  // The finished 'mdat' runs from the placeholder to the 'moov'; with a 64-bit size its
  // 16-byte header starts where 'wide' stood, so the data did not move.
  const UInt64 moovOffset = info.atoms.back().offset;
  if (c.wideMdat) {
    EXPECT_EQ(types, (std::vector<OSType>{FOUR_CHAR_CODE("ftyp"), FOUR_CHAR_CODE("mdat"), FOUR_CHAR_CODE("moov")}));
    EXPECT_EQ(info.atoms[1].offset, 20u);
    EXPECT_EQ(info.atoms[1].headerSize, 16u);
    EXPECT_EQ(info.atoms[1].size, moovOffset - 20);
  } else {
    EXPECT_EQ(types, (std::vector<OSType>{FOUR_CHAR_CODE("ftyp"), FOUR_CHAR_CODE("wide"), FOUR_CHAR_CODE("mdat"),
                                          FOUR_CHAR_CODE("moov")}));
    EXPECT_EQ(info.atoms[2].headerSize, 8u);
    EXPECT_EQ(info.atoms[2].size, moovOffset - 28);
  }
  ASSERT_EQ(info.tracks.size(), 1u);
  const TrackInfo& t = info.tracks[0];
  EXPECT_EQ(t.wideChunkOffsets, c.wideOffsets);
  ASSERT_EQ(t.samples.size(), sizes.size());
  EXPECT_EQ(t.samples[0].offset, overhead.firstSample);

  // The fragments, now hidden in the 'mdat' after the leading atoms, give every sample the
  // place the finished tables give it: their 64-bit base offsets hold past 4 GiB.
  constexpr UInt64 kHidden = 36;
  auto read = [&file](UInt64 offset, UInt64 n, UInt8* out) {
    file.Seek(kHidden + offset);
    file.Read(out, static_cast<std::size_t>(n));
  };
  std::size_t j = 0;
  for (const TopBox& b : TopLevelBoxes(moovOffset - kHidden, read)) {
    if (b.type != FOUR_CHAR_CODE("moof")) continue;
    std::vector<UInt8> moof(static_cast<std::size_t>(b.size));
    read(b.offset, b.size, moof.data());
    FragmentSamples f;
    ASSERT_TRUE(ParseFragment(moof, &f));
    UInt64 offset = f.baseOffset;
    for (UInt32 size : f.sizes) {
      ASSERT_LT(j, t.samples.size());
      EXPECT_EQ(t.samples[j].offset, offset) << j;
      EXPECT_EQ(t.samples[j].size, sizes[j]) << j;
      EXPECT_EQ(size, sizes[j]) << j;
      offset += size;
      ++j;
    }
  }
  EXPECT_EQ(j, sizes.size()) << "every sample is in a fragment";
}

INSTANTIATE_TEST_SUITE_P(Boundaries, LargeFileTest,
                         ::testing::Values(
                             // 8 + payload == 0xFFFFFFFF still fits the 32-bit size.
                             LayoutCase{"MdatSizeFitsExactly", LayoutCase::kMdatSize, 0, 0, false, false},
                             LayoutCase{"MdatSizeOneByteTooLarge", LayoutCase::kMdatSize, 1, 0, true, false},
                             // Data past 4 GiB with every chunk starting below it keeps 'stco'.
                             LayoutCase{"LastChunkAtTheLast32BitOffset", LayoutCase::kSecondAt, 0, 0xFFFFFFFFu, true,
                                        false},
                             LayoutCase{"LastChunkPast32Bits", LayoutCase::kSecondAt, 0, k4GiB, true, true},
                             LayoutCase{"ManySamplesPast4GiB", LayoutCase::kMany, 0, 0, true, true},
                             // One fragment of 6 GiB: its segment's 'mdat' takes a 64-bit size.
                             LayoutCase{"SegmentPast4GiB", LayoutCase::kLargeSegment, 0, 0, true, false}),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

}  // namespace
