// Sound conversion through ConvertMP3ToAAC: sources are movies with a sound track (PCM,
// MP3, AAC), the format comes from the settings variable or the remembered settings, and
// the files are read back by ffprobe, ffmpeg and GStreamer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "SoundConversionTestMovies.h"
#include "SoundConverterCookies.h"
#include "SoundConverterHarness.h"
#include "audio/SoundFill.h"
#include "frame/LibraryState.h"
#include "platform/QTML.h"
#include "platform/StdSoundCompression.h"
#include "platform/testing/Peers.h"
#include "quorvel.h"

using namespace quorvel;

namespace {

using conversiontest::AddSource;
using conversiontest::Seen;
using conversiontest::SoundDescriptionBytes;
using conversiontest::SourceFile;
using conversiontest::SourcePacket;
using conversiontest::SourceTrack;
using soundtest::Sound;

constexpr OSType kEnc = 0xA9656E63;
constexpr OSType kReq = 0xA9726571;

using quorvel::testing::RunCommand;
using quorvel::testing::SetEnvironment;
using quorvel::testing::UnsetEnvironment;

bool Have(const char* tool) { return quorvel::testing::HaveProgram(tool); }

Sound FloatsOf(const std::string& path, int rate, int channels) {
  Sound s;
  s.rate = rate;
  s.channels = channels;
  const std::vector<UInt8> bytes = soundtest::ReadFile(path);
  s.samples.resize(bytes.size() / 4);
  std::memcpy(s.samples.data(), bytes.data(), s.samples.size() * 4);
  return s;
}

Sound DecodeWithFfmpeg(const std::string& movie, const std::string& dir, int rate, int channels) {
  const std::string out = dir + "/ffmpeg.f32";
  RunCommand("ffmpeg -v error -y -i '" + movie + "' -f f32le -ac " + std::to_string(channels) + " '" + out + "'");
  return FloatsOf(out, rate, channels);
}

Sound DecodeWithGstreamer(const std::string& movie, const std::string& dir, int rate, int channels) {
  const std::string out = dir + "/gst.f32";
  RunCommand("gst-launch-1.0 -q filesrc location='" + movie +
             "' ! decodebin ! audioconvert ! audio/x-raw,format=F32LE," + "layout=interleaved ! filesink location='" +
             out + "' 2>/dev/null");
  return FloatsOf(out, rate, channels);
}

std::string Probe(const std::string& movie, const std::string& entries) {
  return RunCommand("ffprobe -v error -show_entries " + entries + " -of default=nw=1 '" + movie + "' 2>&1");
}

SourceTrack PcmTrack(const Sound& s) {
  SourceTrack t;
  t.description = SoundDescriptionBytes(k16BitBigEndianFormat, s.channels, 16, static_cast<UInt32>(s.rate), 0, 0);
  t.timeScale = s.rate;
  t.frames = true;
  t.bytesPerFrame = static_cast<UInt32>(2 * s.channels);
  t.frameBytes = soundtest::PcmBytes(s, 16, false, false);
  return t;
}

// The frame of the loudest sample of channel 0.
std::size_t Peak(const Sound& s) {
  std::size_t peak = 0;
  for (std::size_t i = 0; i < s.frames(); ++i) {
    if (std::fabs(s.samples[i * s.channels]) > std::fabs(s.samples[peak * s.channels])) peak = i;
  }
  return peak;
}

class SoundConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = soundtest::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(InitializeQTML(0), noErr);  // the movie layer reads movie files once started
    UnsetEnvironment(kSoundSettingsEnvironmentVariable);
    UnsetEnvironment("DISPLAY");  // no dialog: the settings come from the variable or are remembered
    libraryState.Reset();
    conversiontest::ResetSources();
    lines_.clear();
    libraryState.logCallback = &Capture;
  }
  void TearDown() override {
    libraryState.Reset();
    UnsetEnvironment(kSoundSettingsEnvironmentVariable);
    conversiontest::ResetSources();
    TerminateQTML();
    soundtest::RemoveTree(dir_);
  }
  // Between two conversions of one test.
  static void ForgetSettings() {
    if (libraryState.savedSoundSettings) DisposeHandle(libraryState.savedSoundSettings);
    libraryState.savedSoundSettings = nullptr;
  }
  static int QUORVEL_CALL Capture(const char* line) {
    lines_.emplace_back(line);
    return 0;
  }
  int Convert(const std::string& source, const std::string& destination, const char* settings = nullptr) {
    if (settings) {
      SetEnvironment(kSoundSettingsEnvironmentVariable, settings);
    } else {
      UnsetEnvironment(kSoundSettingsEnvironmentVariable);
    }
    std::string s = source, d = destination;
    return ConvertMP3ToAAC(s.data(), d.data());
  }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

  std::string dir_;
  static std::vector<std::string> lines_;
};
std::vector<std::string> SoundConversionTest::lines_;

// Every output format, read back by both peers. Lossless ones give the source's samples;
// lossy ones stay within their stated SNR. Only AAC carries the '©req' item.
struct FormatCase {
  const char* name;
  const char* settings;
  const char* codecTag;  // as ffprobe names the sample description's format
  bool lossless;
  double minSnr;
};
const FormatCase kFormats[] = {
    {"aac", "format=aac,bitrate=128000", "mp4a", false, 15},
    {"alac", "format=alac", "alac", true, 0},
    {"twos", "format=twos", "twos", true, 0},
    {"sowt", "format=sowt", "sowt", true, 0},
    {"in24", "format=in24", "in24", true, 0},
    {"in24le", "format=in24,endian=little", "in24", true, 0},
    {"in32", "format=in32", "in32", true, 0},
    {"fl32", "format=fl32", "fl32", true, 0},
    {"fl64", "format=fl64", "fl64", true, 0},
    {"ulaw", "format=ulaw", "ulaw", false, 30},
    {"alaw", "format=alaw", "alaw", false, 30},
    {"ima4", "format=ima4", "ima4", false, 20},
    {"raw", "format=raw", "NONE", false, 35},
};

class OutputFormatConversionTest : public SoundConversionTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(OutputFormatConversionTest, PeersDecodeTheSource) {
  if (!Have("ffmpeg") || !Have("gst-launch-1.0")) QUORVEL_PEER_MISSING("peers missing");
  const FormatCase& c = GetParam();
  const Sound source = c.lossless ? soundtest::Noise16(44100, 2, 2.0) : soundtest::Tone(44100, 2, 2.0);
  SourceFile file;
  file.tracks.push_back(PcmTrack(source));
  const std::string src = dir_ + "/source.mov", dst = dir_ + "/out.mov";
  AddSource(src, file);
  ASSERT_EQ(Convert(src, dst, c.settings), 1);
  ASSERT_TRUE(Exists(dst));
  EXPECT_NE(Probe(dst, "stream=codec_tag_string").find(c.codecTag), std::string::npos) << Probe(dst, "stream");
  ASSERT_GE(Seen().userData.size(), 1u);
  EXPECT_EQ(Seen().userData[0], (std::pair<OSType, std::string>{kEnc, "ConvertMovieSndTrack"}));
  if (std::string(c.name) == "aac") {
    ASSERT_EQ(Seen().userData.size(), 2u);
    EXPECT_EQ(Seen().userData[1], (std::pair<OSType, std::string>{kReq, "QuickTime 6.0 or greater"}));
  } else {
    EXPECT_EQ(Seen().userData.size(), 1u);
  }
  const Sound fromFfmpeg = DecodeWithFfmpeg(dst, dir_, 44100, 2);
  const Sound fromGst = DecodeWithGstreamer(dst, dir_, 44100, 2);
  for (const Sound* got : {&fromFfmpeg, &fromGst}) {
    const char* peer = got == &fromFfmpeg ? "ffmpeg" : "gstreamer";
    EXPECT_NEAR(double(got->frames()), double(source.frames()), 1024) << peer;
    if (c.lossless) {
      ASSERT_GE(got->frames(), source.frames()) << peer;
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < source.samples.size(); ++i) mismatches += source.samples[i] != got->samples[i];
      EXPECT_EQ(mismatches, 0u) << peer;
    } else {
      EXPECT_GT(soundtest::SnrDb(source, *got), c.minSnr) << peer;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, OutputFormatConversionTest, ::testing::ValuesIn(kFormats),
                         [](const auto& param) { return std::string(param.param.name); });

// A click at 1.000 s in the source is at 1.000 s in what both peers decode from the AAC
// file, and the track lasts as long as the source: priming and padding never play.
TEST_F(SoundConversionTest, AacClickKeepsItsTime) {
  if (!Have("ffmpeg") || !Have("gst-launch-1.0")) QUORVEL_PEER_MISSING("peers missing");
  for (int rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    Sound click;
    click.rate = rate;
    click.channels = 2;
    click.samples.assign(static_cast<std::size_t>(rate) * 5 / 2 * 2, 0.0f);
    click.samples[static_cast<std::size_t>(rate) * 2] = click.samples[static_cast<std::size_t>(rate) * 2 + 1] = 0.9f;
    SourceFile file;
    file.tracks.push_back(PcmTrack(click));
    const std::string src = dir_ + "/click.mov", dst = dir_ + "/click-aac.mov";
    conversiontest::ResetSources();
    ForgetSettings();
    AddSource(src, file);
    ASSERT_EQ(Convert(src, dst, "format=aac"), 1);
    const double duration = std::stod("0" + Probe(dst, "format=duration").substr(9));
    EXPECT_NEAR(duration, 2.5, 1024.0 / rate);
    for (const Sound& got : {DecodeWithFfmpeg(dst, dir_, rate, 2), DecodeWithGstreamer(dst, dir_, rate, 2)}) {
      EXPECT_NEAR(double(Peak(got)) / rate, 1.0, 0.001);
      EXPECT_NEAR(double(got.frames()) / rate, 2.5, 1024.0 / rate);
    }
  }
}

// An MP3 source (packets of varying size, read in runs) becomes AAC close to what ffmpeg
// decodes from the MP3 itself; its own lead-in (the edit) is skipped.
TEST_F(SoundConversionTest, Mp3SourceToAac) {
  if (!Have("ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const Sound tone = soundtest::Tone(44100, 2, 3.0);
  ASSERT_TRUE(soundtest::WriteFile(dir_ + "/in.raw", soundtest::PcmBytes(tone, 16, false, true)));
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f s16le -ar 44100 -ac 2 -i " + dir_ +
                         "/in.raw -c:a libmp3lame -b:a 160k " + "-write_xing 0 -id3v2_version 0 " + dir_ +
                         "/a.mp3 && ffmpeg -v error -y -i " + dir_ + "/a.mp3 -f f32le " + dir_ + "/ref.f32")
                            .c_str()),
            0);
  const Sound reference = FloatsOf(dir_ + "/ref.f32", 44100, 2);
  // Frames of the MP3 file, found by their headers (MPEG-1 layer III, 1152 frames each).
  const std::vector<UInt8> mp3 = soundtest::ReadFile(dir_ + "/a.mp3");
  SourceTrack t;
  t.description = SoundDescriptionBytes(kMP3Format, 2, 16, 44100, variableCompression, 1152);
  t.timeScale = 44100;
  static constexpr int kBitRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  for (std::size_t at = 0; at + 4 <= mp3.size();) {
    ASSERT_EQ(mp3[at], 0xFF);
    const int bitRate = kBitRates[mp3[at + 2] >> 4];
    const std::size_t size = 144000 * static_cast<std::size_t>(bitRate) / 44100 + ((mp3[at + 2] >> 1) & 1);
    ASSERT_GT(size, 4u);
    t.packets.push_back(SourcePacket{
        {mp3.begin() + static_cast<long>(at), mp3.begin() + static_cast<long>(std::min(at + size, mp3.size()))}, 1152});
    at += size;
  }
  SourceFile file;
  file.tracks.push_back(t);
  const std::string src = dir_ + "/a-mp3.mov", dst = dir_ + "/a.mov";
  AddSource(src, file);
  ASSERT_EQ(Convert(src, dst, "format=aac"), 1);
  const Sound got = DecodeWithFfmpeg(dst, dir_, 44100, 2);
  EXPECT_NEAR(double(got.frames()), double(reference.frames()), 1152);
  EXPECT_GT(soundtest::SnrDb(reference, got), 15);
}

// The remembered settings: a second conversion without a dialog or variable converts to
// the format the first one used.
TEST_F(SoundConversionTest, SettingsAreRememberedAcrossConversions) {
  if (!Have("ffprobe")) QUORVEL_PEER_MISSING("no ffprobe");
  SourceFile file;
  file.tracks.push_back(PcmTrack(soundtest::Tone(22050, 1, 0.5)));
  const std::string src = dir_ + "/s.mov";
  AddSource(src, file);
  ASSERT_EQ(Convert(src, dir_ + "/first.mov", "format=alac,rate=22050"), 1);
  ASSERT_NE(libraryState.savedSoundSettings, nullptr);
  ASSERT_EQ(Convert(src, dir_ + "/second.mov"), 1);
  EXPECT_NE(Probe(dir_ + "/second.mov", "stream=codec_tag_string").find("alac"), std::string::npos);
  EXPECT_NE(libraryState.savedSoundSettings, nullptr);
}

// A settings variable with an item it cannot take converts nothing, says which item in a log
// line, and the remembered settings stay for the next conversion.
TEST_F(SoundConversionTest, RefusedSettingsVariableConvertsNothing) {
  SourceFile file;
  file.tracks.push_back(PcmTrack(soundtest::Tone(22050, 1, 0.5)));
  const std::string src = dir_ + "/s.mov";
  AddSource(src, file);
  ASSERT_EQ(Convert(src, dir_ + "/first.mov", "format=alac,rate=22050"), 1);
  lines_.clear();
  ASSERT_EQ(Convert(src, dir_ + "/refused.mov", "format=mp3"), 1);
  EXPECT_FALSE(Exists(dir_ + "/refused.mov"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("QUORVEL_SOUND_SETTINGS refused: 'format=mp3': unknown format", 0), 0u) << lines_[0];
  ASSERT_EQ(Convert(src, dir_ + "/second.mov"), 1);
  EXPECT_NE(Probe(dir_ + "/second.mov", "stream=codec_tag_string").find("alac"), std::string::npos);
}

// Without a dialog, variable or remembered settings the defaults follow the source: AAC,
// its channels (up to two) and its rate.
TEST_F(SoundConversionTest, DefaultsFollowTheSource) {
  if (!Have("ffprobe")) QUORVEL_PEER_MISSING("no ffprobe");
  SourceFile file;
  file.tracks.push_back(PcmTrack(soundtest::Tone(32000, 1, 0.5)));
  const std::string src = dir_ + "/mono.mov", dst = dir_ + "/mono-aac.mov";
  AddSource(src, file);
  ASSERT_EQ(Convert(src, dst), 1);
  const std::string probe = Probe(dst, "stream=codec_tag_string,sample_rate,channels");
  EXPECT_NE(probe.find("mp4a"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=32000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
}

// Which track is converted: the first sound track, enabled or not, and never video.
TEST_F(SoundConversionTest, FirstSoundTrackOnly) {
  if (!Have("ffprobe")) QUORVEL_PEER_MISSING("no ffprobe");
  SourceFile file;
  SourceTrack video;
  video.mediaType = VideoMediaType;
  video.timeScale = 600;
  file.tracks.push_back(video);
  file.tracks.push_back(PcmTrack(soundtest::Tone(44100, 1, 0.5)));
  file.tracks.push_back(PcmTrack(soundtest::Tone(44100, 2, 0.5)));
  const std::string src = dir_ + "/av.mov", dst = dir_ + "/av-out.mov";
  AddSource(src, file);
  ASSERT_EQ(Convert(src, dst, "format=twos,channels=1"), 1);
  const std::string probe = Probe(dst, "stream=codec_type,channels");
  EXPECT_EQ(probe, "codec_type=audio\nchannels=1\n");
}

// Sources that stop the conversion before the dialog: no file, and remembered settings stay.
TEST_F(SoundConversionTest, UnusableSourcesMakeNoFile) {
  SourceFile noSound;
  SourceTrack video;
  video.mediaType = VideoMediaType;
  noSound.tracks.push_back(video);
  SourceFile noMedia;
  SourceTrack empty = PcmTrack(soundtest::Tone(44100, 2, 0.1));
  empty.hasMedia = false;
  noMedia.tracks.push_back(empty);
  AddSource(dir_ + "/nosound.mov", noSound);
  AddSource(dir_ + "/nomedia.mov", noMedia);
  QTAtomContainer kept = nullptr;
  ASSERT_EQ(QTNewAtomContainer(&kept), noErr);
  libraryState.savedSoundSettings = kept;
  for (const char* name : {"nosound.mov", "nomedia.mov", "missing.mov"}) {
    SCOPED_TRACE(name);
    const std::string dst = dir_ + "/" + name + ".out.mov";
    EXPECT_EQ(Convert(dir_ + "/" + name, dst, "format=aac"), 1);
    EXPECT_FALSE(Exists(dst));
    EXPECT_EQ(libraryState.savedSoundSettings, kept);
  }
  EXPECT_EQ(Seen().destinationsCreated, 0);
}

// A destination that exists is replaced; a relative destination is taken from the current
// directory; only a source path that cannot be made absolute gives 0.
TEST_F(SoundConversionTest, Paths) {
  SourceFile file;
  file.tracks.push_back(PcmTrack(soundtest::Tone(8000, 1, 0.2)));
  AddSource(dir_ + "/p.mov", file);
  ASSERT_TRUE(soundtest::WriteFile(dir_ + "/old.mov", std::vector<UInt8>(100000, 7)));
  ASSERT_EQ(Convert(dir_ + "/p.mov", dir_ + "/old.mov", "format=twos"), 1);
  EXPECT_LT(std::filesystem::file_size(dir_ + "/old.mov"), 100000u);
  EXPECT_NE(soundtest::ReadFile(dir_ + "/old.mov")[0], 7);

  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_EQ(Convert("p.mov", "relative.mov", "format=twos"), 1);
  std::filesystem::current_path(here);
  EXPECT_TRUE(Exists(dir_ + "/relative.mov"));

  std::string longPath(300, 'x');
  EXPECT_EQ(Convert(longPath, dir_ + "/never.mov", "format=twos"), 0);
  EXPECT_FALSE(Exists(dir_ + "/never.mov"));
}

// The read size: a second of four-byte samples per channel plus 1000 frames, at least 64 KiB.
TEST_F(SoundConversionTest, ReadSizes) {
  struct Case {
    int rate, channels;
    long expected;
  } cases[] = {{8000, 1, 65536}, {44100, 2, 360800}};
  for (const Case& k : cases) {
    conversiontest::ResetSources();
    SourceFile file;
    file.tracks.push_back(PcmTrack(soundtest::Tone(k.rate, k.channels, 0.3)));
    AddSource(dir_ + "/r.mov", file);
    ASSERT_EQ(Convert(dir_ + "/r.mov", dir_ + "/r-out.mov", "format=twos"), 1);
    ASSERT_FALSE(Seen().readSizes.empty());
    for (long size : Seen().readSizes) EXPECT_EQ(size, k.expected);
  }
}

// A read that fails after bringing bytes is logged once, and ends the conversion with its
// error: no movie is stored, since the sound after the failed read would be missing.
TEST_F(SoundConversionTest, FailedReadMakesNoMovie) {
  SourceFile file;
  file.tracks.push_back(PcmTrack(soundtest::Tone(8000, 1, 30.0)));
  file.failReadAt = 2;  // after two reads of 32,768 frames
  AddSource(dir_ + "/f.mov", file);
  ASSERT_EQ(Convert(dir_ + "/f.mov", dir_ + "/f-out.mov", "format=twos"), 1);
  EXPECT_EQ(lines_, std::vector<std::string>{"GetMediaSample - Failed in FillBufferDataProc"});
  EXPECT_EQ(Seen().destinationsCreated, 1);
  EXPECT_EQ(Seen().moviesStored, 0);
  EXPECT_FALSE(Exists(dir_ + "/f-out.mov"));
}

// A failure while the converted sound is stored ends the conversion with it: no movie is
// stored, so no file stops early while it looks whole (a movie file that never got its movie
// is removed when it is closed).
TEST_F(SoundConversionTest, FailureWhileStoringMakesNoMovie) {
  for (const char* settings : {"format=twos", "format=aac"}) {
    SCOPED_TRACE(settings);
    conversiontest::ResetSources();
    SourceFile file;
    file.tracks.push_back(PcmTrack(soundtest::Tone(8000, 1, 10.0)));
    file.failAddAt = 1;  // the second run of samples, of three or more
    AddSource(dir_ + "/s.mov", file);
    const std::string dst = dir_ + "/s-out.mov";
    ASSERT_EQ(Convert(dir_ + "/s.mov", dst, settings), 1);
    EXPECT_EQ(Seen().destinationsCreated, 1);
    EXPECT_EQ(Seen().moviesStored, 0);
    EXPECT_FALSE(Exists(dst));
  }
}

// The fill callback on a real media: runs of packets, the end of the media, a media of
// duration 0 and a read that brings no packet.
TEST_F(SoundConversionTest, FillCallback) {
  SourceFile file;
  SourceTrack t;
  t.description = SoundDescriptionBytes(kMP3Format, 2, 16, 44100, variableCompression, 1152);
  for (int i = 0; i < 10; ++i) t.packets.push_back(SourcePacket{std::vector<UInt8>(418, UInt8(i)), 1152});
  file.tracks.push_back(t);
  AddSource(dir_ + "/v.mov", file);
  short ref = 0;
  Str255 name;
  c2pstrcpy(name, (dir_ + "/v.mov").c_str());
  FSSpec spec{};
  FSMakeFSSpec(0, 0, name, &spec);
  FInfo info{};
  ASSERT_EQ(FSpGetFInfo(&spec, &info), noErr);
  ASSERT_EQ(OpenMovieFile(&spec, &ref, fsRdPerm), noErr);
  Movie movie = nullptr;
  ASSERT_EQ(NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr), noErr);
  Media media = GetTrackMedia(GetMovieIndTrackType(movie, 1, SoundMediaType, movieTrackMediaType));
  ASSERT_NE(media, nullptr);

  SoundFillState state{};
  state.sampleBuffer = NewHandle(65536);
  state.media = media;
  state.endTime = GetMediaDuration(media);
  state.sampleBufferSize = 65536;
  state.sourceLeft = true;
  state.variableSource = true;
  state.soundData.desc.buffer = reinterpret_cast<UInt8*>(*state.sampleBuffer);
  SoundComponentData* data = nullptr;
  ASSERT_TRUE(FillBufferDataProc(&data, &state));
  EXPECT_EQ(data, &state.soundData.desc);
  EXPECT_EQ(state.soundData.bufferSize, 4180);
  EXPECT_EQ(state.soundData.commonFrameSize, 418);
  EXPECT_EQ(state.soundData.desc.sampleCount, 11520);
  EXPECT_EQ(state.readTime, 11520);
  EXPECT_EQ(data->buffer, reinterpret_cast<UInt8*>(*state.sampleBuffer));
  for (int i = 0; i < 2; ++i) {
    data = nullptr;
    EXPECT_FALSE(FillBufferDataProc(&data, &state)) << "at the end, and after it";
    EXPECT_EQ(data, &state.soundData.desc);
    EXPECT_EQ(state.soundData.desc.buffer, nullptr);
    EXPECT_EQ(state.soundData.desc.sampleCount, 0);
    EXPECT_EQ(state.soundData.bufferSize, 0);
    EXPECT_EQ(state.soundData.commonFrameSize, 0);
  }

  SoundFillState nothing{};
  nothing.sourceLeft = true;
  nothing.media = media;
  nothing.endTime = 0;  // a media of duration 0
  EXPECT_FALSE(FillBufferDataProc(&data, &nothing));
  EXPECT_FALSE(nothing.sourceLeft);
  EXPECT_TRUE(Seen().readSizes.empty() || Seen().readSizes.size() == 1u) << "no read at duration 0";

  // PCM: a read of n frames advances the time by n.
  SourceFile pcm;
  pcm.tracks.push_back(PcmTrack(soundtest::Tone(8000, 1, 1.0)));
  AddSource(dir_ + "/pcm.mov", pcm);
  c2pstrcpy(name, (dir_ + "/pcm.mov").c_str());
  FSMakeFSSpec(0, 0, name, &spec);
  ASSERT_EQ(FSpGetFInfo(&spec, &info), noErr);
  short pcmRef = 0;
  ASSERT_EQ(OpenMovieFile(&spec, &pcmRef, fsRdPerm), noErr);
  Movie pcmMovie = nullptr;
  ASSERT_EQ(NewMovieFromFile(&pcmMovie, pcmRef, nullptr, nullptr, newMovieActive, nullptr), noErr);
  SoundFillState frames{};
  frames.sampleBuffer = state.sampleBuffer;
  frames.media = GetTrackMedia(GetMovieIndTrackType(pcmMovie, 1, SoundMediaType, movieTrackMediaType));
  frames.endTime = 8000;
  frames.sampleBufferSize = 10000;
  frames.sourceLeft = true;
  ASSERT_TRUE(FillBufferDataProc(&data, &frames));
  EXPECT_EQ(frames.readTime, 5000);
  EXPECT_EQ(frames.soundData.desc.sampleCount, 5000);
  EXPECT_EQ(frames.soundData.bufferSize, 10000);
  EXPECT_EQ(frames.soundData.commonFrameSize, 0);
  DisposeHandle(state.sampleBuffer);
  DisposeMovie(movie);
  DisposeMovie(pcmMovie);
  // Both files closed: Windows keeps an open file's name, and its folder with it.
  CloseMovieFile(ref);
  CloseMovieFile(pcmRef);
}

}  // namespace

namespace {

// An AAC source whose 'wave' extension ends in an atom that claims more bytes than there
// are: the decoder still gets its configuration from the whole atoms before it, and
// nothing past the extension is read.
TEST_F(SoundConversionTest, AacSourceWithDamagedWaveExtension) {
  if (!Have("ffprobe")) QUORVEL_PEER_MISSING("no ffprobe");
  const Sound tone = soundtest::Tone(44100, 2, 1.0);
  soundtest::FeedSource pcm;
  pcm.bytes = soundtest::PcmBytes(tone, 16, false, false);
  pcm.runBytes = 44100;
  const std::vector<UInt8> wave = quorvel::sound::AacWaveAtoms(44100, 2, 128000);
  const soundtest::Conversion made =
      soundtest::Convert({k16BitBigEndianFormat, 2, 16, 44100, kMPEG4AudioFormat, 2, 16, 44100}, &pcm, wave);
  ASSERT_EQ(made.err, noErr);
  std::vector<UInt8> damaged(wave.begin(), wave.end() - 8);  // without its terminator
  const UInt8 tooLong[8] = {0, 0, 0x7F, 0xFF, 'j', 'u', 'n', 'k'};
  damaged.insert(damaged.end(), tooLong, tooLong + 8);
  SourceTrack t;
  t.description = SoundDescriptionBytes(kMPEG4AudioFormat, 2, 16, 44100, variableCompression, 1024, damaged);
  for (const auto& p : made.runs) t.packets.push_back(SourcePacket{p, 1024});
  SourceFile file;
  file.tracks.push_back(t);
  AddSource(dir_ + "/aac.mov", file);
  ASSERT_EQ(Convert(dir_ + "/aac.mov", dir_ + "/aac-pcm.mov", "format=twos"), 1);
  const double duration = std::stod("0" + Probe(dir_ + "/aac-pcm.mov", "format=duration").substr(9));
  EXPECT_NEAR(duration, made.runs.size() * 1024 / 44100.0, 0.01);
}

}  // namespace
