// The recording as a fragmented movie at every moment, and its finishing into a plain one:
// every state the file passes through (after each write) is read by ffprobe and GStreamer,
// cut files play the samples of their complete fragments, the fragments and the finished
// tables point at the same bytes, and a sound track added after the video is kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

#include "FragmentTestSupport.h"
#include "MovieModel.h"
#include "MovieTestSupport.h"
#include "platform/MacMemory.h"
#include "platform/Sound.h"
#include "platform/testing/Peers.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

// Forwards everything to a stream the test keeps.
class ForwardingStream final : public ByteStream {
 public:
  explicit ForwardingStream(ByteStream& inner) : inner_(inner) {}
  OSErr Read(void* buffer, std::size_t size) override { return inner_.Read(buffer, size); }
  OSErr Write(const void* data, std::size_t size) override { return inner_.Write(data, size); }
  OSErr Seek(UInt64 position) override { return inner_.Seek(position); }
  OSErr Tell(UInt64* position) override { return inner_.Tell(position); }
  OSErr GetSize(UInt64* size) override { return inner_.GetSize(size); }
  OSErr Truncate(UInt64 size) override { return inner_.Truncate(size); }
  OSErr Sync() override { return inner_.Sync(); }

 private:
  ByteStream& inner_;
};

// 151 frames of 40 ms (six seconds), a key frame every 30 frames; with B-frames the decode
// order is I P B B P B B ...
FramePlan LongPlan(bool bframes) {
  FramePlan plan{bframes ? "BFrames" : "ConstantRate", {}, {}, {}, {}};
  const int n = 151;
  for (int i = 0; i < n; ++i) {
    plan.displayTimes.push_back(i * 40);
    plan.displayDurations.push_back(40);
  }
  for (int i = 0; i < n; i += 30) plan.syncFrames.push_back(i);
  if (bframes) {
    plan.decodeOrder.push_back(0);
    for (int k = 1; k + 2 < n; k += 3) plan.decodeOrder.insert(plan.decodeOrder.end(), {k + 2, k, k + 1});
  }
  return plan;
}

// Packets per stream index as ffprobe lists them (an unreadable file has none).
std::map<int, std::size_t> ProbePackets(const std::string& path) {
  std::map<int, std::size_t> packets;
#ifdef QUORVEL_FFPROBE
  std::string out = RunCommand(std::string(QUORVEL_FFPROBE) +
                               " -v quiet -show_entries packet=stream_index -of csv=p=0 '" + path + "' 2>/dev/null");
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) ++packets[std::atoi(out.substr(at, end - at).c_str())];
    at = end + 1;
  }
#endif
  (void)path;
  return packets;
}

bool HaveGstreamer() {
  static const bool have = quorvel::testing::HaveProgram("gst-launch-1.0");
  return have;
}

// Buffers GStreamer's demuxer gives for the video stream.
std::size_t GstVideoBuffers(const std::string& path) {
  // gst-launch-1.0 sometimes waits for ever on a file it finds no stream in (the tests ask
  // it only about files that have one): it is given 20 seconds.
  std::string out =
      RunCommand("timeout 20 gst-launch-1.0 -v filesrc location='" + path + "' ! qtdemux ! fakesink silent=false 2>&1");
  std::size_t n = 0;
  const std::string buffer = "last-message = chain";
  for (std::size_t at = out.find(buffer); at != std::string::npos; at = out.find(buffer, at + 1)) ++n;
  return n;
}

void WriteFile(const std::string& path, const std::vector<UInt8>& bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
}

bool Finished(const std::vector<TopBox>& boxes) {
  return CountBoxes(boxes, FOUR_CHAR_CODE("moov")) == 1 && CountBoxes(boxes, FOUR_CHAR_CODE("moof")) == 0 &&
         !boxes.empty() && boxes.back().type == FOUR_CHAR_CODE("moov") && boxes.back().complete;
}

class FragmentTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
#ifndef QUORVEL_FFPROBE
    QUORVEL_PEER_MISSING("ffprobe not found at configure time");
#endif
  }

  // Records the long plan into file_; finishStart_ is the number of changes before
  // finishing began.
  void Record(bool bframes) {
    samples_ = PlanSamples(LongPlan(bframes));
    VideoMovie m;
    ASSERT_EQ(CreateMovieStorageOnStream(std::make_unique<ForwardingStream>(file_), nullptr, &m.dh, &m.movie), noErr);
    ASSERT_EQ(AddVideoTrack(&m, 320, 240), noErr);
    DescriptionPtr desc = MakeImageDescription(320, 240);
    ASSERT_EQ(AddPlannedSamples(m.media, samples_, desc.get()), noErr);
    finishStart_ = file_.changes();
    ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);
  }

  TempDir dir_;
  RecordingByteStream file_;
  std::vector<PlannedSample> samples_;
  std::size_t finishStart_ = 0;
};

// After every write, while recording and while finishing, the file is a fragmented movie
// that shows the samples of its complete fragments, or the finished movie with all of them.
TEST_P(FragmentTest, EveryWriteLeavesAMovie) {
  Record(GetParam());
  const std::string path = dir_.File("state.mov");
  std::size_t fragmentsSeen = 0;
  bool finishedSeen = false;
  for (std::size_t n = 0; n <= file_.changes(); ++n) {
    SCOPED_TRACE("after change " + std::to_string(n) + " of " + std::to_string(file_.changes()));
    const std::vector<UInt8> state = file_.State(n);
    const std::vector<TopBox> boxes = TopLevelBoxes(state);
    WriteFile(path, state, state.size());
    const std::size_t packets = ProbePackets(path)[0];
    if (Finished(boxes)) {
      EXPECT_EQ(packets, samples_.size());
      finishedSeen = true;
      continue;
    }
    EXPECT_FALSE(finishedSeen) << "a finished file went back to fragments";
    const std::vector<FragmentSamples> fragments = CompleteFragments(state);
    if (n >= finishStart_) {
      EXPECT_GE(fragments.size(), fragmentsSeen) << "finishing lost a fragment";
    }
    fragmentsSeen = std::max(fragmentsSeen, fragments.size());
    EXPECT_EQ(packets, SampleCount(fragments));
    if (HaveGstreamer() && !fragments.empty()) {
      EXPECT_EQ(GstVideoBuffers(path), SampleCount(fragments));
    }
  }
  EXPECT_TRUE(finishedSeen);
  EXPECT_GE(fragmentsSeen, 5u) << "a fragment about every second";
  // The full movie is made durable before the header that makes it the only one.
  EXPECT_GE(file_.syncs(), 2u);
  if (HaveGstreamer()) {
    WriteFile(path, file_.bytes(), file_.bytes().size());
    EXPECT_EQ(GstVideoBuffers(path), samples_.size());
  }
}

// The fragments and the finished sample tables describe the same bytes: one sample after
// the other from each fragment's base offset, decode times continuing from one fragment to
// the next, and each fragment starting with a key frame.
TEST_P(FragmentTest, FragmentsAndTheFinishedTablesAgree) {
  Record(GetParam());
  // The last state before the header turned the fragments into hidden data.
  std::size_t last = file_.changes();
  while (last > 0 && Finished(TopLevelBoxes(file_.State(last)))) --last;
  const std::vector<FragmentSamples> fragments = CompleteFragments(file_.State(last));
  MemoryByteStream finished(file_.bytes());
  MovieInfo info;
  ASSERT_EQ(ReadMovie(finished, &info), noErr);
  const std::vector<SampleInfo>& table = info.tracks.at(0).samples;
  ASSERT_EQ(SampleCount(fragments), table.size());
  std::size_t j = 0;
  UInt64 decodeTime = 0;
  for (std::size_t f = 0; f < fragments.size(); ++f) {
    SCOPED_TRACE("fragment " + std::to_string(f));
    EXPECT_EQ(fragments[f].sequence, f + 1);
    EXPECT_EQ(fragments[f].trackId, info.tracks[0].trackId);
    EXPECT_EQ(fragments[f].decodeTime, decodeTime);
    EXPECT_TRUE(samples_[j].sync);
    UInt64 offset = fragments[f].baseOffset;
    for (std::size_t i = 0; i < fragments[f].sizes.size(); ++i, ++j) {
      EXPECT_EQ(table[j].offset, offset);
      EXPECT_EQ(table[j].size, fragments[f].sizes[i]);
      offset += fragments[f].sizes[i];
      decodeTime += fragments[f].durations[i];
    }
  }
  // In the finished file the placeholder became the 'mdat' header that holds everything
  // up to the movie.
  const std::vector<TopBox> boxes = TopLevelBoxes(file_.bytes());
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[1].type, FOUR_CHAR_CODE("wide"));
  EXPECT_EQ(boxes[2].type, FOUR_CHAR_CODE("mdat"));
  EXPECT_EQ(boxes[2].offset + boxes[2].size, boxes[3].offset);
}

// A recording cut at any byte plays every sample of its complete fragments: cuts at every
// top-level boundary and a few bytes either side, inside the headers, inside each 'trun',
// and at random places. ffmpeg refuses a file whose last 'trun' is cut short (it reports
// the whole file unreadable); a fragment is written in one write, so an interrupted
// process never leaves one, and GStreamer plays those cuts too.
TEST_P(FragmentTest, CutAnywherePlaysTheCompleteFragments) {
  Record(GetParam());
  const std::vector<UInt8> recording = file_.State(finishStart_);
  std::vector<UInt64> cuts;
  std::vector<std::pair<UInt64, UInt64>> truns;
  for (const TopBox& b : TopLevelBoxes(recording)) {
    for (SInt64 d : {-1, 0, 1, 4, 8, 12, 20}) {
      if (SInt64(b.offset) + d > 0) cuts.push_back(b.offset + d);
    }
    if (b.size > 1) cuts.push_back(b.offset + b.size - 1);
    UInt64 begin = 0, end = 0;
    if (b.type == FOUR_CHAR_CODE("moof") && TrunRange(recording, b.offset, &begin, &end)) {
      truns.emplace_back(begin, end);
      cuts.insert(cuts.end(), {begin + 4, begin + 19, (begin + end) / 2});
    }
  }
  // GStreamer reads the cuts at boundaries and in 'trun' atoms that leave a fragment; the
  // random ones go to ffmpeg.
  const std::size_t gstCuts = cuts.size();
  std::mt19937 random(14);
  for (int i = 0; i < 24; ++i) cuts.push_back(random() % recording.size());
  const std::string path = dir_.File("cut.mov");
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const UInt64 cut = cuts[i];
    if (cut > recording.size()) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::vector<UInt8> prefix(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::size_t complete = SampleCount(CompleteFragments(prefix));
    WriteFile(path, prefix, prefix.size());
    const bool inTrun =
        std::any_of(truns.begin(), truns.end(), [cut](const auto& t) { return cut > t.first && cut < t.second; });
    if (!inTrun) {
      EXPECT_EQ(ProbePackets(path)[0], complete);
    }
    if (HaveGstreamer() && i < gstCuts && complete > 0) {
      EXPECT_EQ(GstVideoBuffers(path), complete);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, FragmentTest, ::testing::Bool(),
                         [](const auto& tpi) { return tpi.param ? "BFrames" : "ConstantRate"; });

// Key frames further apart than two seconds (every 75 frames of 40 ms here) leave fragments
// a second long, which is what a killed recorder loses of them; only the first, before the
// key frames' distance is known, lasts up to two seconds. Key frames at most two seconds
// apart keep fragments that start with one (FragmentsAndTheFinishedTablesAgree).
TEST(FragmentLengthTest, KeyFramesFarApartMakeOneSecondFragments) {
  FramePlan plan{"FarApart", {}, {}, {}, {0, 75, 150}};
  for (int i = 0; i < 151; ++i) {
    plan.displayTimes.push_back(i * 40);
    plan.displayDurations.push_back(40);
  }
  RecordingByteStream file;
  VideoMovie m;
  ASSERT_EQ(CreateMovieStorageOnStream(std::make_unique<ForwardingStream>(file), nullptr, &m.dh, &m.movie), noErr);
  ASSERT_EQ(AddVideoTrack(&m, 320, 240), noErr);  // a time scale of 1000
  DescriptionPtr desc = MakeImageDescription(320, 240);
  ASSERT_EQ(AddPlannedSamples(m.media, PlanSamples(plan), desc.get()), noErr);
  std::size_t last = file.changes();
  ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);
  const std::vector<FragmentSamples> fragments = CompleteFragments(file.State(last));
  ASSERT_GE(fragments.size(), 5u);
  EXPECT_EQ(fragments[0].durations.size(), 50u);
  for (std::size_t f = 1; f < fragments.size(); ++f) {
    UInt64 held = 0;
    for (UInt32 d : fragments[f].durations) held += d;
    EXPECT_LE(held, 1000u) << "fragment " << f;
    EXPECT_GE(held, 960u) << "fragment " << f;
  }
}

// Sound added after the video goes into its own 'mdat' segment without a fragment: the
// fragmented form shows the video, the finished movie both tracks. A second video sample
// description ends the fragments; the finished movie still holds every sample.
TEST(FragmentTracksTest, LaterSoundAndNewDescriptionsAreInTheFinishedMovie) {
#ifndef QUORVEL_FFPROBE
  QUORVEL_PEER_MISSING("ffprobe not found at configure time");
#else
  TempDir dir;
  RecordingByteStream file;
  VideoMovie m;
  ASSERT_EQ(CreateMovieStorageOnStream(std::make_unique<ForwardingStream>(file), nullptr, &m.dh, &m.movie), noErr);
  ASSERT_EQ(AddVideoTrack(&m, 320, 240), noErr);
  DescriptionPtr desc = MakeImageDescription(320, 240);
  std::vector<PlannedSample> video = PlanSamples(LongPlan(false));
  std::vector<PlannedSample> first(video.begin(), video.begin() + 100);
  std::vector<PlannedSample> second(video.begin() + 100, video.end());
  ASSERT_EQ(AddPlannedSamples(m.media, first, desc.get()), noErr);
  DescriptionPtr other = MakeImageDescription(320, 240, 77);
  ASSERT_EQ(AddPlannedSamples(m.media, second, other.get()), noErr);

  Track sound = NewMovieTrack(m.movie, 0, 0, 0x0100);
  Media media = NewTrackMedia(sound, SoundMediaType, 8000, nullptr, 0);
  ASSERT_NE(media, nullptr);
  SoundDescription native{36, FOUR_CHAR_CODE("twos"), 0, 0, 0, 0, 0, 0, 1, 16, 0, 0, 8000u << 16};
  Handle h = nullptr;
  ASSERT_EQ(PtrToHand(&native, &h, sizeof native), noErr);
  std::vector<UInt8> pcm(2 * 8000 * 6);
  ASSERT_EQ(AddMediaSample2(media, pcm.data(), pcm.size(), 1, 0, reinterpret_cast<SampleDescriptionHandle>(h), 8000 * 6,
                            0, nullptr),
            noErr);
  DisposeHandle(h);
  const std::size_t beforeFinish = file.changes();
  ASSERT_EQ(InsertMediaIntoTrack(sound, 0, 0, 8000 * 6, fixed1), noErr);
  ASSERT_EQ(FinishRecording(m.movie, m.media, m.dh), noErr);

  const std::string path = dir.File("tracks.mov");
  const std::vector<UInt8> recording = file.State(beforeFinish);
  WriteFile(path, recording, recording.size());
  std::map<int, std::size_t> packets = ProbePackets(path);
  const std::size_t fragmented = SampleCount(CompleteFragments(recording));
  EXPECT_GE(fragmented, 72u) << "the fragments before the new description";
  EXPECT_LE(fragmented, 100u);
  EXPECT_EQ(packets[0], fragmented);
  EXPECT_EQ(packets.count(1), 0u) << "the fragmented form shows the video only";

  WriteFile(path, file.bytes(), file.bytes().size());
  EXPECT_TRUE(Finished(TopLevelBoxes(file.bytes())));
  packets = ProbePackets(path);
  EXPECT_EQ(packets[0], video.size());
  EXPECT_GT(packets[1], 0u);
  MemoryByteStream finished(file.bytes());
  MovieInfo info;
  ASSERT_EQ(ReadMovie(finished, &info), noErr);
  ASSERT_EQ(info.tracks.size(), 2u);
  EXPECT_EQ(info.tracks[0].samples.size(), video.size());
  EXPECT_EQ(info.tracks[0].descriptions.size(), 2u);
  EXPECT_EQ(info.tracks[1].samples.size(), 8000u * 6);
#endif
}

}  // namespace
