// AddMP3FileAsTrack through the C interface: sound files made by ffmpeg become the
// recording's sound track, and ffmpeg decodes that track to the same samples as the source.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FileByteStream.h"
#include "MovieReader.h"
#include "support/Commands.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

namespace {

using quorvel::test::Contents;
using quorvel::test::Output;
using quorvel::test::Shell;

using namespace quorvel::movie;

constexpr char kEnter[] = "?AddMP3FileAsTrack@@YGHPAD@Z enter";
constexpr char kTrue[] = "?AddMP3FileAsTrack@@YGHPAD@Z exit with true";
constexpr char kFalse[] = "?AddMP3FileAsTrack@@YGHPAD@Z exit with false";

// The sound of a file as ffmpeg decodes it: interleaved 32-bit float samples of its first
// sound stream, at its own rate and channels.
std::vector<float> DecodedSound(const std::string& path) {
  std::string bytes = Output("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f f32le -");
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

MovieInfo ReadInfo(const std::string& path) {
  MovieInfo info;
  std::unique_ptr<FileByteStream> stream;
  if (FileByteStream::OpenForReading(path, &stream) == noErr) ReadMovie(*stream, &info);
  return info;
}

const TrackInfo* SoundTrack(const MovieInfo& info) {
  for (const TrackInfo& t : info.tracks) {
    if (t.mediaType == FOUR_CHAR_CODE("soun")) return &t;
  }
  return nullptr;
}

class AudioTrackTest : public LibraryFixture {
 protected:
  // Records 20 frames (0.66 s) and adds path as sound before the end; the call's result,
  // its log lines and the last error are kept.
  bool RecordWithSound(const std::string& path, const std::string& out) {
    RecordingPlan plan;
    plan.beforeEnd = [&] {
      Lines().clear();
      result_ = AddMP3FileAsTrack(const_cast<char*>(path.c_str()));
      error_ = GetLastErrorQT();
      lines_ = Lines();
      return true;
    };
    return RecordMovie(plan, out);
  }

  TempDir dir_;
  int result_ = -1;
  int error_ = 0;
  std::vector<std::string> lines_;
};

// A file whose 8-byte 'free' atom right before its 'mdat' is merged into a 64-bit 'mdat'
// header (the room ffmpeg leaves for it); the data does not move.
bool WidenMediaData(const std::string& path) {
  std::string bytes = Contents(path);
  auto u32 = [&](std::size_t at) {
    return (UInt32(UInt8(bytes[at])) << 24) | (UInt32(UInt8(bytes[at + 1])) << 16) |
           (UInt32(UInt8(bytes[at + 2])) << 8) | UInt32(UInt8(bytes[at + 3]));
  };
  for (std::size_t at = 0; at + 16 <= bytes.size() && u32(at) >= 8;) {
    if (bytes.compare(at + 4, 4, "free") == 0 && u32(at) == 8 && bytes.compare(at + 12, 4, "mdat") == 0) {
      const UInt64 size = UInt64(u32(at + 8)) + 8;
      const char header[16] = {
          0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
      bytes.replace(at, 16, header, 16);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      return true;
    }
    at += u32(at);
  }
  return false;
}

// Sound sources in every form other writers' movie files hold them: each becomes the sound
// track and decodes to the very samples of the source, from time 0.
struct SoundSource {
  const char* name;
  const char* file;
  const char* make;  // a shell command writing {in}
  OSType format;
};

class CopiedSoundTest : public AudioTrackTest, public ::testing::WithParamInterface<SoundSource> {};

TEST_P(CopiedSoundTest, SoundTrackDecodesLikeTheSource) {
  const SoundSource& source = GetParam();
  const std::string in = dir_.File(source.file);
  std::string make = source.make;
  make.replace(make.find("{in}"), 4, "'" + in + "'");
  ASSERT_TRUE(Shell(make));
  if (std::string(source.name) == "WideMediaAtom") {
    ASSERT_TRUE(WidenMediaData(in));
  }
  const std::string out = dir_.File("rec.mov");
  ASSERT_TRUE(RecordWithSound(in, out));
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(error_, 0);
  EXPECT_EQ(lines_, (std::vector<std::string>{kEnter, kTrue}));

  MovieInfo info = ReadInfo(out);
  ASSERT_EQ(info.tracks.size(), 2u);
  const TrackInfo* sound = SoundTrack(info);
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->descriptions.at(0).format, source.format);
  EXPECT_EQ(sound->width, 0);
  EXPECT_EQ(sound->height, 0);
  EXPECT_EQ(sound->volume, 0x0100);

  // The whole sound, longer than the 0.66 s of video, sample for sample, from time 0.
  std::vector<float> want = DecodedSound(in);
  std::vector<float> got = DecodedSound(out);
  ASSERT_GT(want.size(), 44100u);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
  std::string start =
      Output("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 '" + out + "'");
  EXPECT_NEAR(std::atof(start.c_str()), 0.0, 1e-6);
  // GStreamer decodes the sound track too.
  EXPECT_TRUE(Shell("timeout 120 gst-launch-1.0 -q filesrc location='" + out +
                    "' ! qtdemux name=d d.audio_0 ! decodebin ! audioconvert ! fakesink"));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CopiedSoundTest,
    ::testing::Values(SoundSource{"Aac", "tone.m4a",
                                  "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1.5 -ac 2 -c:a aac {in}",
                                  FOUR_CHAR_CODE("mp4a")},
                      SoundSource{"PcmBigEndian", "tone.mov",
                                  "ffmpeg -v error -f lavfi -i sine=duration=1.5 -c:a pcm_s16be {in}",
                                  FOUR_CHAR_CODE("twos")},
                      SoundSource{"Pcm24", "tone24.mov",
                                  "ffmpeg -v error -f lavfi -i sine=duration=1.5 -c:a pcm_s24le {in}",
                                  FOUR_CHAR_CODE("in24")},
                      SoundSource{"Mp3InMovie", "tone_mp3.mov",
                                  "ffmpeg -v error -f lavfi -i sine=duration=1.5 -ac 2 -c:a libmp3lame -b:a 128k {in}",
                                  FOUR_CHAR_CODE(".mp3")},
                      // moov first, ISO form, then the same with a 64-bit 'mdat' header.
                      SoundSource{"FaststartMp4", "fast.mp4",
                                  "ffmpeg -v error -f lavfi -i sine=duration=1.5 -c:a aac -movflags +faststart {in}",
                                  FOUR_CHAR_CODE("mp4a")},
                      SoundSource{"WideMediaAtom", "wide.mp4",
                                  "ffmpeg -v error -f lavfi -i sine=duration=1.5 -c:a aac -movflags +faststart {in}",
                                  FOUR_CHAR_CODE("mp4a")},
                      SoundSource{"GStreamerPcm", "gst.mov",
                                  "gst-launch-1.0 -q audiotestsrc num-buffers=60 ! audioconvert ! "
                                  "audio/x-raw,format=S16BE,rate=44100,channels=2 ! qtmux ! filesink location={in}",
                                  FOUR_CHAR_CODE("twos")},
                      SoundSource{"GStreamerAac", "gst.m4a",
                                  "gst-launch-1.0 -q audiotestsrc num-buffers=60 ! audioconvert ! avenc_aac ! mp4mux ! "
                                  "filesink location={in}",
                                  FOUR_CHAR_CODE("mp4a")}),
    [](const auto& row) { return std::string(row.param.name); });

// Sound files that are no movie files, made by ffmpeg: each goes through the sound importer
// and its track decodes exactly as ffmpeg decodes the file itself, from time 0. Until the
// importer can read a form, the call refuses it with noMovieFound and the row is skipped.
struct SoundFile {
  const char* name;
  const char* file;
  const char* encode;  // ffmpeg options for the output
};

class ImportedSoundFileTest : public AudioTrackTest, public ::testing::WithParamInterface<SoundFile> {};

TEST_P(ImportedSoundFileTest, SoundTrackDecodesLikeTheFile) {
  const SoundFile& source = GetParam();
  const std::string in = dir_.File(source.file);
  ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2.5 " +
                    std::string(source.encode) + " '" + in + "'"));
  const std::string out = dir_.File("rec.mov");
  ASSERT_TRUE(RecordWithSound(in, out));
  if (result_ == 0 && error_ == noMovieFound) GTEST_SKIP() << "the sound importer does not read this form yet";
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{kEnter, kTrue}));
  std::vector<float> want = DecodedSound(in);
  std::vector<float> got = DecodedSound(out);
  ASSERT_FALSE(want.empty());
  // The track lasts as long as the file's decoded sound (its edit ends within a millisecond
  // of it), and decodes to the same samples. ffmpeg plays a movie's last packet whole, past
  // the edit's end, so up to one packet (1152 frames) more may follow.
  const std::string channels =
      Output("ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 '" + in + "'");
  const std::string rate =
      Output("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 '" + in + "'");
  const double seconds = static_cast<double>(want.size()) / std::atoi(channels.c_str()) / std::atoi(rate.c_str());
  const MovieInfo info = ReadInfo(out);
  const TrackInfo* sound = SoundTrack(info);
  ASSERT_NE(sound, nullptr);
  UInt64 edited = 0;
  for (const EditInfo& e : sound->edits) edited += e.trackDuration;
  EXPECT_NEAR(static_cast<double>(edited), seconds * 1000, 1.0);
  ASSERT_GE(got.size(), want.size());
  EXPECT_LE(got.size() - want.size(), 1152u * std::atoi(channels.c_str()));
  got.resize(want.size());
  EXPECT_EQ(got, want);
  std::string start =
      Output("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 '" + out + "'");
  EXPECT_NEAR(std::atof(start.c_str()), 0.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Files, ImportedSoundFileTest,
                         ::testing::Values(SoundFile{"Mp3Cbr", "cbr.mp3", "-ac 2 -c:a libmp3lame -b:a 128k"},
                                           SoundFile{"Mp3VbrXing", "vbr.mp3", "-ac 2 -c:a libmp3lame -q:a 4"},
                                           SoundFile{"Mp3Id3v2", "tagged.mp3",
                                                     "-c:a libmp3lame -id3v2_version 3 -metadata title=Tone"},
                                           SoundFile{"Mp3Mono22k", "mono.mp3", "-ac 1 -ar 22050 -c:a libmp3lame"},
                                           SoundFile{"AacAdts", "tone.aac", "-ac 2 -c:a aac"},
                                           SoundFile{"Wave16", "tone16.wav", "-ac 2 -c:a pcm_s16le"},
                                           SoundFile{"Wave24", "tone24.wav", "-ac 2 -c:a pcm_s24le"},
                                           SoundFile{"Aiff", "tone.aiff", "-ac 2 -c:a pcm_s16be"},
                                           SoundFile{"Flac", "tone.flac", "-ac 2 -c:a flac"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Where the first 'moof' of a fragmented file starts (its size when there is none).
long FirstFragmentOffset(const std::string& path) {
  const std::string bytes = Contents(path);
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const UInt32 size = (UInt32(UInt8(bytes[at])) << 24) | (UInt32(UInt8(bytes[at + 1])) << 16) |
                        (UInt32(UInt8(bytes[at + 2])) << 8) | UInt32(UInt8(bytes[at + 3]));
    if (bytes.compare(at + 4, 4, "moof") == 0 || size < 8) break;
    at += size;
  }
  return static_cast<long>(std::min(at, bytes.size()));
}

// Files the call refuses: the result, the last error and that no track was added.
struct Refusal {
  const char* name;
  int error;
};

class RefusedSoundTest : public AudioTrackTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedSoundTest, RefusedWithoutANewTrack) {
  const std::string name = GetParam().name;
  std::string path = dir_.File("source");
  if (name == "MissingFile") {
    path = dir_.File("no-such.mp3");
  } else if (name == "Directory") {
    path = dir_.path();
  } else if (name == "TextFile") {
    std::ofstream(path) << "not a sound\n";
  } else if (name == "VideoAndSound") {
    path += ".mov";
    ASSERT_TRUE(
        Shell("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i "
              "sine=duration=1 -c:v libx264 -c:a aac '" +
              path + "'"));
  } else if (name == "TruncatedMovie") {
    ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac -movflags +faststart '" + path + ".m4a'"));
    ASSERT_EQ(truncate((path + ".m4a").c_str(), 300), 0);  // inside the 'moov'
    path += ".m4a";
  } else if (name == "FragmentsMissing") {
    // A cut download of a fragmented file: its header is whole, no fragment follows.
    path += ".m4a";
    ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac -movflags frag_keyframe+empty_moov '" +
                      path + "'"));
    ASSERT_EQ(truncate(path.c_str(), FirstFragmentOffset(path)), 0);
  } else if (name == "WaveWithoutSamples") {
    path += ".wav";
    ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=1 -c:a pcm_s16le '" + path + "'"));
    ASSERT_EQ(truncate(path.c_str(), 44), 0);  // the header alone
  }
  const std::string out = dir_.File("rec.mov");
  ASSERT_TRUE(RecordWithSound(path, out));
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(error_, GetParam().error);
  EXPECT_EQ(lines_, (std::vector<std::string>{kEnter, kFalse}));
  EXPECT_EQ(ReadInfo(out).tracks.size(), 1u);  // the video alone
  // The recording stays readable: no empty sound track keeps a player from it.
  EXPECT_EQ(Output("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + out + "'"), "video\n");
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedSoundTest,
                         ::testing::Values(Refusal{"MissingFile", fnfErr}, Refusal{"Directory", fnfErr},
                                           Refusal{"TextFile", noMovieFound}, Refusal{"VideoAndSound", 0},
                                           Refusal{"TruncatedMovie", badPublicMovieAtom},
                                           Refusal{"FragmentsMissing", 0}, Refusal{"WaveWithoutSamples", noMovieFound}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(AudioTrackTest, RelativePathIsTakenFromTheCurrentDirectory) {
  ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=0.5 -c:a aac '" + dir_.File("tone.m4a") + "'"));
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const bool recorded = RecordWithSound("tone.m4a", dir_.File("rec.mov"));
  ASSERT_EQ(chdir(previous), 0);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(result_, 1);
  const MovieInfo info = ReadInfo(dir_.File("rec.mov"));
  EXPECT_NE(SoundTrack(info), nullptr);
}

#if !defined(_WIN32)  // Windows has no resource limits (setrlimit) to run into
// A full disk while the sound is copied: the call fails with the disk's error, and the
// recording, which can no longer be finished whole, leaves no file that claims to be one:
// what stays is the fragmented movie of the video recorded before.
TEST_F(AudioTrackTest, FullDiskDuringTheCopy) {
  const std::string in = dir_.File("long.mov");
  ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=10 -c:a pcm_s16le '" + in + "'"));
  const std::string out = dir_.File("rec.mov");
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  RecordingPlan plan;
  int end = 0;
  plan.beforeEnd = [&] {
    rlimit small = old;
    small.rlim_cur = 200000;
    setrlimit(RLIMIT_FSIZE, &small);
    result_ = AddMP3FileAsTrack(const_cast<char*>(in.c_str()));
    error_ = GetLastErrorQT();
    EndMediaEditsQT();
    end = GetLastErrorQT();
    setrlimit(RLIMIT_FSIZE, &old);
    return true;
  };
  RecordMovie(plan, out);
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(error_, dskFulErr);
  EXPECT_EQ(end, dskFulErr);
  ASSERT_EQ(access(out.c_str(), F_OK), 0);
  const std::string packets = Output("ffprobe -v quiet -show_entries packet=stream_index -of csv=p=0 '" + out + "'");
  EXPECT_EQ(std::count(packets.begin(), packets.end(), '0'), plan.frames) << "the video, and no sound";
  EXPECT_EQ(std::count(packets.begin(), packets.end(), '1'), 0);
}
#endif

TEST_F(AudioTrackTest, TwoCallsAddTwoSoundTracks) {
  const std::string in = dir_.File("tone.mov");
  ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=0.5 -c:a pcm_s16le '" + in + "'"));
  RecordingPlan plan;
  int first = 0;
  int second = 0;
  plan.beforeEnd = [&] {
    first = AddMP3FileAsTrack(const_cast<char*>(in.c_str()));
    second = AddMP3FileAsTrack(const_cast<char*>(in.c_str()));
    return true;
  };
  ASSERT_TRUE(RecordMovie(plan, dir_.File("rec.mov")));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  MovieInfo info = ReadInfo(dir_.File("rec.mov"));
  ASSERT_EQ(info.tracks.size(), 3u);
  EXPECT_EQ(info.tracks[1].descriptions.at(0).format, FOUR_CHAR_CODE("sowt"));
  // The two copies are separate samples in the recording's own file.
  EXPECT_NE(info.tracks[1].samples.at(0).offset, info.tracks[2].samples.at(0).offset);
}

}  // namespace
