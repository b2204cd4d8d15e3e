// ConvertMP3ToAAC through the C interface on files made by ffmpeg: sound files and movies
// are converted with the default settings (no display, so the dialog cannot be shown) and
// with the settings variable, and ffmpeg and GStreamer decode every result.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/Peers.h"
#include "support/LibraryFixture.h"

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 2.5;
constexpr int kClickFrame = kRate;  // the click is at 1.000 s

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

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
  std::ifstream in(out, std::ios::binary);
  return FromBytes(std::string(std::istreambuf_iterator<char>(in), {}));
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
    char pattern[] = "/tmp/quorvel-convert-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QUORVEL_SOUND_SETTINGS");
    ASSERT_NE(InitializeQT(), 0);
  }
  void TearDown() override {
    unsetenv("QUORVEL_SOUND_SETTINGS");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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
        setenv("QUORVEL_SOUND_SETTINGS", output.settings, 1);
      } else {
        unsetenv("QUORVEL_SOUND_SETTINGS");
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
  setenv("QUORVEL_SOUND_SETTINGS", "format=twos", 1);
  ASSERT_EQ(Convert(src, dst), 1);
  EXPECT_EQ(Mismatches(DecodeFfmpeg(src), DecodeFfmpeg(dst)), 0u);
}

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
  setenv("QUORVEL_SOUND_SETTINGS", "format=twos", 1);
  EXPECT_EQ(Convert(src, dst), 1);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
