// Reading fragmented movies written by ffmpeg: every sample of every fragment joins its
// track's table with the sizes, decode times and composition offsets ffprobe reports; a cut
// last fragment is ignored whole; fragment tables that claim more samples than they hold are
// refused before anything is allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "FragmentTestSupport.h"
#include "MovieTestSupport.h"
#include "platform/testing/Peers.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

struct FfmpegFragments {
  const char* name;
  const char* arguments;  // the streams and -movflags
};

void PrintTo(const FfmpegFragments& c, std::ostream* os) { *os << c.name; }

const FfmpegFragments kCases[] = {
    // tfhd with an absolute base data offset, one video track.
    {"BaseDataOffset",
     "-f lavfi -i testsrc=size=32x32:rate=25 -t 1.6 -c:v libx264 -g 10 -movflags frag_keyframe+empty_moov"},
    // Offsets from the start of the 'moof', video and sound in each fragment.
    {"DefaultBaseIsMoof",
     "-f lavfi -i testsrc=size=32x32:rate=25 -f lavfi -i sine=r=8000 -t 1.6 -c:v libx264 -g 10 -c:a aac -b:a 16k "
     "-movflags frag_keyframe+empty_moov+default_base_moof"},
    // 'trun' version 1: signed composition offsets.
    {"SignedCompositionOffsets",
     "-f lavfi -i testsrc=size=32x32:rate=25 -t 1.6 -c:v libx264 -g 10 "
     "-movflags frag_keyframe+empty_moov+default_base_moof+negative_cts_offsets"},
    // A fragment every 0.3 s whatever the key frames, first sample flags in the 'trun'.
    {"ByDuration",
     "-f lavfi -i testsrc=size=32x32:rate=30 -t 1.6 -c:v libx264 -g 100 -frag_duration 300000 "
     "-movflags empty_moov"},
};

void WriteBytes(const std::string& path, const std::vector<UInt8>& bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
}

struct Packet {
  long long dts, pts, size;
};

// ffprobe's packets per stream, in file order within each stream.
std::map<int, std::vector<Packet>> ProbePackets(const std::string& path) {
  std::map<int, std::vector<Packet>> packets;
#ifdef QUORVEL_FFPROBE
  std::istringstream lines(RunCommand(std::string(QUORVEL_FFPROBE) +
                                      " -v error -show_entries packet=stream_index,pts,dts,size -of csv=p=0 '" + path +
                                      "'"));
  std::string line;
  while (std::getline(lines, line)) {
    int stream = 0;
    Packet p{};
    if (std::sscanf(line.c_str(), "%d,%lld,%lld,%lld", &stream, &p.pts, &p.dts, &p.size) == 4) {
      packets[stream].push_back(p);
    }
  }
#endif
  return packets;
}

class FragmentReadTest : public ::testing::TestWithParam<FfmpegFragments> {
 protected:
  void SetUp() override {
#ifndef QUORVEL_FFPROBE
    QUORVEL_PEER_MISSING("ffprobe not found at configure time");
#endif
    path_ = dir_.File("fragmented.mp4");
    int exitCode = -1;
    RunCommand("ffmpeg -y -v error " + std::string(GetParam().arguments) + " '" + path_ + "'", &exitCode);
    ASSERT_EQ(exitCode, 0);
    bytes_ = FileBytes(path_);
  }

  TempDir dir_;
  std::string path_;
  std::vector<UInt8> bytes_;
};

TEST_P(FragmentReadTest, SamplesAreThoseFfprobeReports) {
  ASSERT_GE(CountBoxes(TopLevelBoxes(bytes_), FOUR_CHAR_CODE("moof")), 2u);
  MovieInfo info;
  ASSERT_EQ(ReadMovieFile(path_, &info), noErr);
  const std::map<int, std::vector<Packet>> packets = ProbePackets(path_);
  ASSERT_EQ(packets.size(), info.tracks.size());
  for (std::size_t t = 0; t < info.tracks.size(); ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    const TrackInfo& track = info.tracks[t];
    const std::vector<Packet>& expected = packets.at(static_cast<int>(t));
    ASSERT_EQ(track.samples.size(), expected.size());
    EXPECT_GT(track.samples.size(), 10u);
    std::size_t sync = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const SampleInfo& s = track.samples[i];
      // ffprobe's times carry the edit's shift: compare from the first sample on.
      EXPECT_EQ(s.size, expected[i].size) << "sample " << i;
      EXPECT_EQ(static_cast<long long>(s.decodeTime - track.samples[0].decodeTime), expected[i].dts - expected[0].dts)
          << "sample " << i;
      EXPECT_EQ(s.compositionOffset, expected[i].pts - expected[i].dts) << "sample " << i;
      EXPECT_LE(s.offset + s.size, bytes_.size());
      sync += s.sync;
    }
    EXPECT_TRUE(track.samples[0].sync);
    if (track.mediaType == FOUR_CHAR_CODE("vide")) {
      EXPECT_LT(sync, track.samples.size());
    }
    EXPECT_GE(track.mediaDuration, track.table.decodeDuration());
  }
  EXPECT_GE(info.duration, 1500u * info.timeScale / 1000);
}

// Cut inside the last 'moof', or inside the data after it: that fragment is ignored whole
// and every earlier one is read.
TEST_P(FragmentReadTest, CutLastFragmentIsIgnored) {
  const std::vector<TopBox> boxes = TopLevelBoxes(bytes_);
  const TopBox* last = nullptr;
  UInt64 dataEnd = 0;  // of the 'mdat' after the last 'moof'
  for (const TopBox& b : boxes) {
    if (b.type == FOUR_CHAR_CODE("moof")) last = &b;
    if (b.type == FOUR_CHAR_CODE("mdat") && last) dataEnd = b.offset + b.size;
  }
  ASSERT_NE(last, nullptr);
  ASSERT_GT(dataEnd, last->offset);
  MovieInfo whole;
  ASSERT_EQ(ReadMovieFile(path_, &whole), noErr);
  const std::string cut = dir_.File("cut.mp4");
  WriteBytes(cut, bytes_, last->offset);
  MovieInfo before;
  ASSERT_EQ(ReadMovieFile(cut, &before), noErr);
  ASSERT_LT(before.tracks[0].samples.size(), whole.tracks[0].samples.size());
  for (UInt64 at : {last->offset + 9, last->offset + last->size - 1, last->offset + last->size + 9, dataEnd - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    WriteBytes(cut, bytes_, at);
    MovieInfo info;
    ASSERT_EQ(ReadMovieFile(cut, &info), noErr);
    ASSERT_EQ(info.tracks.size(), before.tracks.size());
    for (std::size_t t = 0; t < info.tracks.size(); ++t) {
      EXPECT_EQ(info.tracks[t].samples.size(), before.tracks[t].samples.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, FragmentReadTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The first 'trun' of a file changed: a sample count its entries cannot hold, or one with no
// entries at all that claims more samples than the file has bytes; a description index that
// names no description.
TEST(FragmentMalformedTest, CountsAndIndexesAreChecked) {
#ifndef QUORVEL_FFPROBE
  QUORVEL_PEER_MISSING("ffmpeg is needed to write the file");
#endif
  TempDir dir;
  const std::string path = dir.File("f.mp4");
  int exitCode = -1;
  RunCommand("ffmpeg -y -v error " + std::string(kCases[0].arguments) + " '" + path + "'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  const std::vector<UInt8> file = FileBytes(path);
  auto find = [&](const char* type) {
    for (std::size_t i = 4; i + 4 <= file.size(); ++i) {
      if (std::memcmp(file.data() + i, type, 4) == 0) return i - 4;  // the atom's start
    }
    return std::size_t(0);
  };
  const std::size_t trun = find("trun");
  const std::size_t tfhd = find("tfhd");
  ASSERT_GT(trun, 0u);
  struct Change {
    const char* what;
    std::size_t at;
    UInt32 value;
  };
  const Change changes[] = {
      {"count past the entries", trun + 12, 0x7FFFFFFF},
      {"no entries, count past the file", trun + 8, 0x00000001},  // flags: data offset only
      {"description index 7", tfhd + 8, 0x00000003},              // flags: base offset + index
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<UInt8> bad = file;
    StoreU32(bad.data() + c.at, c.value);
    if (c.at == trun + 8) StoreU32(bad.data() + trun + 12, 0x7FFFFFFF);
    if (c.at == tfhd + 8) {
      // The index goes where the first default stood (after track id and base offset).
      StoreU32(bad.data() + tfhd + 24, 7);
    }
    const std::string changed = dir.File("changed.mp4");
    WriteBytes(changed, bad, bad.size());
    MovieInfo info;
    EXPECT_EQ(ReadMovieFile(changed, &info), invalidSampleTable);
  }
}

}  // namespace
