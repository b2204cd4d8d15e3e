// ConvertMP3ToAAC through the C interface on files made by ffmpeg: sound files and movies
// are converted with the default settings (no display, so the dialog cannot be shown) and
// with the settings variable, and ffmpeg and GStreamer decode every result.
#include <gtest/gtest.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/Peers.h"
#include "support/Commands.h"
#include "support/LibraryFixture.h"

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 2.5;
constexpr int kClickFrame = kRate;  // the click is at 1.000 s

using quorvel::test::Output;
using quorvel::test::Shell;
using quorvel::testing::FileContents;
using quorvel::testing::SetEnvironment;
using quorvel::testing::UnsetEnvironment;

// Interleaved stereo samples at 44.1 kHz.
using Samples = std::vector<float>;

Samples FromBytes(const std::string& bytes) {
  Samples s(bytes.size() / sizeof(float));
  std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
  return s;
}

Samples DecodeFfmpeg(const std::string& path) {
  return FromBytes(Output("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f f32le -ar 44100 -ac 2 -"));
}

Samples DecodeGstreamer(const std::string& path, const std::string& dir) {
  const std::string out = dir + "/gst.f32";
  std::filesystem::remove(out);
  Shell("gst-launch-1.0 -q filesrc location='" + path +
        "' ! decodebin ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,layout=interleaved,rate=44100,"
        "channels=2 ! filesink location='" +
        out + "'");
  return FromBytes(FileContents(out));
}

std::size_t Frames(const Samples& s) { return s.size() / 2; }

// The frame of the loudest sample of the left channel.
std::size_t PeakFrame(const Samples& s) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < Frames(s); ++i) {
    if (std::fabs(s[2 * i]) > std::fabs(s[2 * best])) best = i;
  }
  return best;
}

// Against the reference, at the best of the lags -1, 0 and 1 frames: GStreamer turns a
// source's encoder delay (an MP3's 1105 frames, carried into the edit) into a time in
// nanoseconds and starts one frame early or late, which a tone's SNR would count as noise.
double SnrDb(const Samples& reference, const Samples& got) {
  double best = -1000;
  for (int lag = -1; lag <= 1; ++lag) {
    double signal = 0, noise = 0;
    for (std::size_t i = 2; i + 2 < std::min(reference.size(), got.size()); ++i) {
      const double r = reference[i], g = got[i + 2 * lag];
      signal += r * r;
      noise += (r - g) * (r - g);
    }
    best = std::max(best, noise == 0 ? 200.0 : 10 * std::log10(signal / noise));
  }
  return best;
}

// 16-bit values of float samples that came from 16-bit sound: equal floats, equal values.
std::size_t Mismatches(const Samples& a, const Samples& b) {
  std::size_t bad = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bad += std::lround(a[i] * 32768.0f) != std::lround(b[i] * 32768.0f);
  }
  return bad;
}

std::string Tags(const std::string& path) {
  return Output("ffprobe -v error -show_entries format_tags -of default=nw=1 '" + path + "'");
}

struct SourceCase {
  const char* name;
  const char* file;
  const char* encode;  // ffmpeg options that make it from the test signal
  bool lossless;       // 16-bit PCM: a lossless output equals it sample for sample
};

const SourceCase kSources[] = {
    {"wav", "s.wav", "-c:a pcm_s16le", true},
    {"mp3", "s.mp3", "-c:a libmp3lame -b:a 192k", false},
    {"m4a", "s.m4a", "-c:a aac -b:a 192k", false},
    {"movie", "s.mov", "-c:a pcm_s16be", true},  // with a video track before the sound
};

struct OutputCase {
  const char* name;
  const char* settings;  // QUORVEL_SOUND_SETTINGS; null: the defaults
  const char* tag;       // the sound description's format
  bool lossless;
  double minSnr;  // dB against the source as ffmpeg decodes it
};

const OutputCase kOutputs[] = {
    {"default", nullptr, "mp4a", false, 15},    {"aac", "format=aac,bitrate=192000", "mp4a", false, 15},
    {"alac", "format=alac", "alac", true, 0},   {"pcm", "format=twos", "twos", true, 0},
    {"ulaw", "format=ulaw", "ulaw", false, 30},
};

class ConvertTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    dir_ = quorvel::testing::MakeTempFolder("quorvel-convert");
    ASSERT_FALSE(dir_.empty());
    UnsetEnvironment("DISPLAY");
    UnsetEnvironment("WAYLAND_DISPLAY");
    UnsetEnvironment("QUORVEL_SOUND_SETTINGS");
    ASSERT_NE(InitializeQT(), 0);
  }
  void TearDown() override {
    UnsetEnvironment("QUORVEL_SOUND_SETTINGS");
    quorvel::testing::RemoveTree(dir_);
    LibraryFixture::TearDown();
  }
  // Between two conversions of one test; the fixture forgets them between tests.
  static void ForgetSettings() {
    if (libraryState.savedSoundSettings != nullptr) DisposeHandle(libraryState.savedSoundSettings);
    libraryState.savedSoundSettings = nullptr;
  }
  // A tone with a click at 1.000 s in both channels, in the form of c.
  std::string MakeSource(const SourceCase& c) {
    const std::string path = dir_ + "/" + c.file;
    const std::string signal = "0.25*sin(2*PI*440*t)+if(eq(n\\," + std::to_string(kClickFrame) + ")\\,0.7\\,0)";
    std::string video = std::string(c.name) == "movie"
                            ? "-f lavfi -i testsrc=s=160x120:r=25:d=" + std::to_string(kSeconds) + " "
                            : std::string();
    EXPECT_TRUE(Shell("ffmpeg -v error -y " + video + "-f lavfi -i 'aevalsrc=" + signal + "|" + signal +
                      ":s=44100:d=" + std::to_string(kSeconds) + "' " + (video.empty() ? "" : "-c:v libx264 ") +
                      c.encode + " '" + path + "'"));
    return path;
  }
  int Convert(const std::string& source, const std::string& destination) {
    return ConvertMP3ToAAC(const_cast<char*>(source.c_str()), const_cast<char*>(destination.c_str()));
  }
  std::string dir_;
};

// Every source in every output: both peers decode the sound of the source, the click stays
// at 1.000 s, the length is the source's within one packet, and the user data says what
// made the file.
TEST_F(ConvertTest, EverySourceIntoEveryOutput) {
  if (!Shell("command -v ffmpeg") || !Shell("command -v gst-launch-1.0")) QUORVEL_PEER_MISSING("peers missing");
  for (const SourceCase& source : kSources) {
    const std::string src = MakeSource(source);
    const Samples reference = DecodeFfmpeg(src);
    // ffmpeg plays the last AAC packet of its own .m4a whole.
    ASSERT_NEAR(double(Frames(reference)), kSeconds * kRate, 1024) << source.name;
    for (const OutputCase& output : kOutputs) {
      SCOPED_TRACE(std::string(source.name) + " to " + output.name);
      ForgetSettings();
      if (output.settings) {
        SetEnvironment("QUORVEL_SOUND_SETTINGS", output.settings);
      } else {
        UnsetEnvironment("QUORVEL_SOUND_SETTINGS");
      }
      const std::string dst = dir_ + "/" + source.name + "-" + output.name + ".mov";
      ASSERT_EQ(Convert(src, dst), 1);
      ASSERT_TRUE(std::filesystem::exists(dst));
      EXPECT_EQ(Output("ffprobe -v error -select_streams a:0 -show_entries stream=codec_tag_string -of csv=p=0 '" +
                       dst + "'"),
                std::string(output.tag) + "\n");
      const std::string tags = Tags(dst);
      EXPECT_NE(tags.find("TAG:encoder=ConvertMovieSndTrack"), std::string::npos) << tags;
      const bool aac = std::string(output.tag) == "mp4a";
      EXPECT_EQ(tags.find("TAG:playback_requirements=QuickTime 6.0 or greater") != std::string::npos, aac) << tags;

      const Samples fromFfmpeg = DecodeFfmpeg(dst);
      const Samples fromGst = DecodeGstreamer(dst, dir_);
      for (const Samples* got : {&fromFfmpeg, &fromGst}) {
        const char* peer = got == &fromFfmpeg ? "ffmpeg" : "gstreamer";
        // GStreamer (1.22) ends an AAC track early by about the edit's media start: the
        // encoder's priming, plus an MP3 source's delay. ffmpeg's own AAC .mov of the same
        // 2.5 s ends 681 frames early there too.
        const double early = got == &fromGst && aac ? 1024 + 1105 : 0;
        EXPECT_LE(double(Frames(*got)), double(Frames(reference)) + 1024) << peer;
        EXPECT_GE(double(Frames(*got)), double(Frames(reference)) - 1024 - early) << peer;
        EXPECT_NEAR(double(PeakFrame(*got)), double(kClickFrame), kRate / 1000.0) << peer;
        std::printf("%s to %s, %s: %zu frames (source %zu), click at frame %zu, SNR %.1f dB\n", source.name,
                    output.name, peer, Frames(*got), Frames(reference), PeakFrame(*got), SnrDb(reference, *got));
        if (output.lossless && source.lossless) {
          EXPECT_EQ(Mismatches(reference, *got), 0u) << peer;
        } else {
          EXPECT_GT(SnrDb(reference, *got), output.lossless ? 60.0 : output.minSnr) << peer;
        }
      }
    }
  }
}

// A destination that exists is replaced by the new movie.
TEST_F(ConvertTest, DestinationIsReplaced) {
  if (!Shell("command -v ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const std::string src = MakeSource(kSources[0]);
  const std::string dst = dir_ + "/out.mov";
  std::ofstream(dst) << std::string(100000, 'x');
  SetEnvironment("QUORVEL_SOUND_SETTINGS", "format=twos");
  ASSERT_EQ(Convert(src, dst), 1);
  EXPECT_EQ(Mismatches(DecodeFfmpeg(src), DecodeFfmpeg(dst)), 0u);
}

#if !defined(_WIN32)  // Windows has no resource limits (setrlimit) to run into
// A conversion killed while it writes (by the file size limit's signal, at a byte that does
// not depend on timing) leaves the destination that was there as it was, and nothing beside.
TEST_F(ConvertTest, KilledConversionKeepsTheOldDestination) {
  if (!Shell("command -v ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const std::string src = MakeSource(kSources[0]);
  const std::string dst = dir_ + "/out.mov";
  std::ofstream(dst) << "the old destination";
  SetEnvironment("QUORVEL_SOUND_SETTINGS", "format=twos");
  const auto before = std::distance(std::filesystem::directory_iterator(dir_), {});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit small{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &small);
    std::signal(SIGXFSZ, SIG_DFL);
    Convert(src, dst);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(FileContents(dst), "the old destination");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), before);
}
#endif

// A movie without sound and a missing source convert nothing: no destination is made, and
// one already there stays as it was.
TEST_F(ConvertTest, NothingToConvertMakesNoFile) {
  if (!Shell("command -v ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const std::string silent = dir_ + "/video.mov";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc=s=160x120:r=25:d=1 -c:v libx264 '" + silent + "'"));
  for (const std::string& src : {silent, dir_ + "/missing.wav"}) {
    SCOPED_TRACE(src);
    const std::string dst = dir_ + "/out.mov";
    EXPECT_EQ(Convert(src, dst), 1);
    EXPECT_FALSE(std::filesystem::exists(dst));
    const std::string kept = dir_ + "/kept.mov";
    std::ofstream(kept) << "kept";
    EXPECT_EQ(Convert(src, kept), 1);
    EXPECT_EQ(std::filesystem::file_size(kept), 4u);
  }
}

// A destination path longer than a file record's name holds would be cut, and the cut path
// names another file: nothing is written, neither there nor under the cut name.
TEST_F(ConvertTest, DestinationTooLongWritesNothing) {
  if (!Shell("command -v ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const std::string src = MakeSource(kSources[0]);
  const std::string folder = dir_ + "/" + std::string(200, 'd');
  std::filesystem::create_directory(folder);
  const std::string dst = folder + "/" + std::string(60, 'n') + ".mov";
  ASSERT_GT(dst.size(), 255u);
  SetEnvironment("QUORVEL_SOUND_SETTINGS", "format=twos");
  EXPECT_EQ(Convert(src, dst), 1);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Sound at every rate a source comes at, mono, stereo and 5.1, into the default AAC and the
// other kinds of output (lossless, ADPCM, PCM): the movie lasts as long as the source within
// one packet, in ffmpeg and in GStreamer. The tone stops and starts four times a second,
// which makes the encoder's largest packets at the low rates.
class WholeConversionTest : public ConvertTest, public ::testing::WithParamInterface<int> {
 protected:
  // Seconds of sound a peer decodes from path (mono, 48 kHz).
  double FfmpegSeconds(const std::string& path) {
    return Output("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f f32le -ac 1 -ar 48000 -").size() / 4 / 48000.0;
  }
  double GstreamerSeconds(const std::string& path) {
    const std::string out = dir_ + "/gst.f32";
    std::filesystem::remove(out);
    Shell("gst-launch-1.0 -q filesrc location='" + path +
          "' ! decodebin ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=1 ! "
          "filesink location='" +
          out + "'");
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(out, ec);
    return ec ? 0 : double(bytes) / 4 / 48000.0;
  }
};

TEST_P(WholeConversionTest, EveryChannelCountAndFormat) {
  if (!Shell("command -v ffmpeg") || !Shell("command -v gst-launch-1.0"))
    QUORVEL_PEER_MISSING("ffmpeg or GStreamer missing");
  const int rate = GetParam();
  constexpr double kLength = 1.5;
  struct Output {
    const char* settings;  // null: the defaults (AAC)
    double packet;         // output frames of one packet
  } const outputs[] = {{nullptr, 1024}, {"format=alac", 4096}, {"format=ima4", 64}, {"format=twos", 1}};
  // PCM in a WAV into every output; AAC in an MP4-family file (whose description has no rate
  // above 65535 Hz) into PCM.
  struct Source {
    const char* extension;
    const char* codec;
    double packet;  // source frames of one packet
  } const sources[] = {{"wav", "pcm_s16le", 0}, {"m4a", "aac", 1024}};
  for (int channels : {1, 2, 6}) {
    for (const Source& source : sources) {
      const std::string src = dir_ + "/tone-" + std::to_string(channels) + "." + source.extension;
      ASSERT_TRUE(
          Shell("ffmpeg -v error -y -f lavfi -i \"aevalsrc='if(lt(mod(t,0.25),0.125),0.5*sin(2*PI*300*t),0)'"
                ":s=" +
                std::to_string(rate) + ":d=" + std::to_string(kLength) + "\" -ac " + std::to_string(channels) +
                " -c:a " + source.codec + " '" + src + "'"));
      for (const Output& output : outputs) {
        if (source.packet > 0 && std::string(output.settings ? output.settings : "") != "format=twos") continue;
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels, " + source.extension +
                     " to " + (output.settings ? output.settings : "defaults"));
        ForgetSettings();
        if (output.settings) {
          SetEnvironment("QUORVEL_SOUND_SETTINGS", output.settings);
        } else {
          UnsetEnvironment("QUORVEL_SOUND_SETTINGS");
        }
        const std::string dst = dir_ + "/out.mov";
        std::filesystem::remove(dst);
        ASSERT_EQ(Convert(src, dst), 1);
        const std::string probe =
            ::Output("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 '" + dst + "'");
        const double outputRate = std::atof(probe.c_str());
        ASSERT_GT(outputRate, 0) << "no movie";
        // One packet (of the output, and of a compressed source), and for AAC what GStreamer
        // (1.22) leaves off at the end: the encoder's priming, as with ffmpeg's own AAC movies.
        const double packet = output.packet / outputRate + source.packet / rate;
        const double gstEarly = output.settings == nullptr ? 1024 / outputRate : 0;
        EXPECT_NEAR(FfmpegSeconds(dst), kLength, packet) << "ffmpeg";
        const double gst = GstreamerSeconds(dst);
        EXPECT_LE(gst, kLength + packet) << "gstreamer";
        EXPECT_GE(gst, kLength - packet - gstEarly) << "gstreamer";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, WholeConversionTest,
                         ::testing::Values(8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000),
                         [](const auto& row) { return std::to_string(row.param); });

// Sources that give no sound at all make no movie: a fragmented file cut after its header
// (no fragment follows), and a WAV whose samples are missing.
TEST_F(ConvertTest, SourceWithoutSoundMakesNoMovie) {
  if (!Shell("command -v ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const std::string cut = dir_ + "/cut.m4a";
  ASSERT_TRUE(
      Shell("ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac -movflags frag_keyframe+empty_moov '" + cut + "'"));
  const std::size_t fragment = FileContents(cut).find("moof");
  ASSERT_NE(fragment, std::string::npos);
  ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(fragment - 4)), 0);
  const std::string empty = dir_ + "/empty.wav";
  ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=1 -c:a pcm_s16le '" + empty + "'"));
  ASSERT_EQ(truncate(empty.c_str(), 44), 0);
  for (const std::string& src : {cut, empty}) {
    SCOPED_TRACE(src);
    const std::string dst = dir_ + "/out.mov";
    EXPECT_EQ(Convert(src, dst), 1);
    EXPECT_FALSE(std::filesystem::exists(dst));
  }
}

// An 8-channel AAC file as ffmpeg writes it (an MP4-family file: its 'esds' sits in the
// description itself, and its channel configuration is not the default order of eight)
// converts whole, and neither libavcodec nor libavformat write on the host's standard error.
TEST_F(ConvertTest, EightChannelAacConvertsQuietly) {
  if (!Shell("command -v ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const std::string src = dir_ + "/eight.m4a";
  ASSERT_TRUE(Shell("ffmpeg -v error -f lavfi -i sine=duration=2 -ac 8 -c:a aac '" + src + "'"));
  const std::string dst = dir_ + "/out.mov";
  const std::string log = dir_ + "/stderr.txt";
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* capture = std::fopen(log.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), 2);
  const int result = Convert(src, dst);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(capture);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(std::filesystem::file_size(log), 0u) << Output("cat '" + log + "'");
  const double seconds =
      std::atof(Output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + dst + "'").c_str());
  EXPECT_NEAR(seconds, 2.0, 1024.0 / 44100);
}

}  // namespace
