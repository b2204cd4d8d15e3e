// Files that are not sound, damaged sound files, and files with more than sound in them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SoundTestSupport.h"
#include "platform/testing/Peers.h"

namespace quorvel::sound::testing {
namespace {

const char* kTone = "-f lavfi -i 'aevalsrc=0.5*sin(440*2*PI*t)|0.5*sin(550*2*PI*t):s=44100:d=2'";

SInt64 TotalFrames(const ImportedSound& s) {
  SInt64 total = 0;
  for (const ImportedPacket& p : s.packets) total += p.duration;
  return total;
}

struct RefusedCase {
  const char* name;
  OSErr expected;
  // Makes the file at path (nothing: the path stays missing).
  void (*make)(const std::string& path);
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefused[] = {
    {"Missing", fnfErr, nullptr},
    {"InMissingFolder", fnfErr, [](const std::string& path) { (void)path; }},
    {"Directory", fnfErr, [](const std::string& path) { mkdir(path.c_str(), 0700); }},
    {"Empty", noMovieFound, [](const std::string& path) { WriteFile(path, {}); }},
    {"Text", noMovieFound,
     [](const std::string& path) {
       const std::string text = "Notes for Tuesday.\nBring the recorder and two spare cables.\n";
       WriteFile(path, std::vector<UInt8>(text.begin(), text.end()));
     }},
    {"Image", noMovieFound,
     [](const std::string& path) {
       ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=red:s=32x32 -frames:v 1 -f image2 -c:v png '" + path + "'"));
     }},
    {"WaveHeaderOnly", invalidMovie,
     [](const std::string& path) {
       ASSERT_TRUE(Ffmpeg(std::string(kTone) + " -c:a pcm_s16le -f wav '" + path + "'"));
       std::vector<UInt8> bytes = ReadFile(path);
       const std::string data = "data";
       const auto chunk = std::search(bytes.begin(), bytes.end(), data.begin(), data.end());
       ASSERT_NE(chunk, bytes.end());
       bytes.erase(chunk + 8, bytes.end());  // the data chunk's header, none of its samples
       WriteFile(path, bytes);
     }},
};

class RefusedFile : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFile, GivesItsError) {
  const RefusedCase& c = GetParam();
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  std::string path = dir.File("input");
  if (std::string(c.name) == "InMissingFolder") path = dir.File("nowhere/input.mp3");
  if (c.make != nullptr) c.make(path);
  ImportedSound sound;
  EXPECT_EQ(ImportSoundFile(path.c_str(), &sound), c.expected);
  EXPECT_TRUE(sound.packets.empty());
  EXPECT_FALSE(sound.dataFile.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedFile, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& p) { return p.param.name; });

TEST(ImportErrors, UnreadableFileIsAPermissionError) {
  TempDir dir;
  chmod(dir.File(".").c_str(), 0711);  // others may pass through, so only the file's own mode counts
  const std::string folder = dir.File("open");
  mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/locked.wav";
  WriteFile(path, {1, 2, 3});
  chmod(path.c_str(), 0);
  if (geteuid() != 0) {
    ImportedSound sound;
    EXPECT_EQ(ImportSoundFile(path.c_str(), &sound), permErr);
    return;
  }
  // Root reads every file: ask as an ordinary user, in a child process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    ImportedSound sound;
    _exit(ImportSoundFile(path.c_str(), &sound) == permErr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "exit status 1: another error than permErr; 2: could not change user";
}

TEST(ImportErrors, NullArguments) {
  ImportedSound sound;
  EXPECT_EQ(ImportSoundFile(nullptr, &sound), paramErr);
  EXPECT_EQ(ImportSoundFile("x.mp3", nullptr), paramErr);
}

// A damaged MP3 keeps the frames that are whole, at the offsets the intact file has them.
TEST(ImportDamaged, Mp3CutShortOrWithABrokenFrameKeepsTheWholeFrames) {
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  const std::string intact = dir.File("intact.mp3");
  ASSERT_TRUE(Ffmpeg(std::string(kTone) + " -c:a libmp3lame -b:a 128k '" + intact + "'"));
  ImportedSound whole;
  ASSERT_EQ(ImportSoundFile(intact.c_str(), &whole), noErr);
  const std::vector<UInt8> bytes = ReadFile(intact);
  const std::size_t n = whole.packets.size();
  ASSERT_GT(n, 40u);

  // Cut in the middle of frame 20.
  const ImportedPacket cutFrame = whole.packets[20];
  std::vector<UInt8> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(cutFrame.offset + cutFrame.size / 2));
  WriteFile(dir.File("cut.mp3"), cut);
  ImportedSound shortened;
  ASSERT_EQ(ImportSoundFile(dir.File("cut.mp3").c_str(), &shortened), noErr);
  ASSERT_EQ(shortened.packets.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(shortened.packets[i].offset, whole.packets[i].offset);
    EXPECT_EQ(shortened.packets[i].size, whole.packets[i].size);
  }
  // The padding belongs to the frames that are gone; the start stays trimmed.
  EXPECT_EQ(shortened.mediaStart, whole.mediaStart);
  EXPECT_EQ(shortened.mediaStart + shortened.playableDuration, TotalFrames(shortened));

  // Frame 10's header and the start of its data overwritten: the frames around it stay.
  std::vector<UInt8> broken = bytes;
  std::fill_n(broken.begin() + std::ptrdiff_t(whole.packets[10].offset), 64, UInt8(0));
  WriteFile(dir.File("broken.mp3"), broken);
  ImportedSound mended;
  ASSERT_EQ(ImportSoundFile(dir.File("broken.mp3").c_str(), &mended), noErr);
  ASSERT_EQ(mended.packets.size(), n - 1);
  EXPECT_EQ(mended.packets[9].offset, whole.packets[9].offset);
  EXPECT_EQ(mended.packets[10].offset, whole.packets[11].offset);
  EXPECT_EQ(mended.packets.back().offset, whole.packets.back().offset);
}

TEST(ImportDamaged, WaveCutInAFrameKeepsWholeFrames) {
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  const std::string path = dir.File("cut.wav");
  ASSERT_TRUE(Ffmpeg(std::string(kTone) + " -c:a pcm_s24le '" + path + "'"));
  std::vector<UInt8> bytes = ReadFile(path);
  bytes.resize(bytes.size() / 2 + 1);
  WriteFile(path, bytes);
  ImportedSound sound;
  ASSERT_EQ(ImportSoundFile(path.c_str(), &sound), noErr);
  for (const ImportedPacket& p : sound.packets) {
    EXPECT_EQ(p.size, p.duration * 6);
    EXPECT_LE(p.offset + p.size, bytes.size());
  }
  EXPECT_EQ(TotalFrames(sound), SInt64((bytes.size() - sound.packets[0].offset) / 6));
  EXPECT_EQ(sound.playableDuration, TotalFrames(sound));
}

// Cover art in the tags is part of the sound file; a picture stream beside the sound is not.
TEST(ImportStreams, CoverArtIsNoStreamButVideoIs) {
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  const std::string cover = dir.File("cover.png");
  ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=blue:s=64x64 -frames:v 1 -f image2 -c:v png '" + cover + "'"));
  const std::string tagged = dir.File("tagged.mp3");
  ASSERT_TRUE(Ffmpeg(std::string(kTone) + " -i '" + cover +
                     "' -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 -disposition:v attached_pic '" +
                     tagged + "'"));
  ImportedSound sound;
  ASSERT_EQ(ImportSoundFile(tagged.c_str(), &sound), noErr);
  EXPECT_EQ(FourCC(sound.format), ".mp3");
  EXPECT_EQ(sound.otherStreams, 0);
  EXPECT_EQ(sound.playableDuration, 88200);

  const std::string film = dir.File("film.mkv");
  ASSERT_TRUE(Ffmpeg(std::string(kTone) +
                     " -f lavfi -i testsrc=s=64x48:d=2 -map 0:a -map 1:v -c:a pcm_s16le "
                     "-c:v mpeg4 '" +
                     film + "'"));
  ImportedSound both;
  ASSERT_EQ(ImportSoundFile(film.c_str(), &both), noErr);
  EXPECT_EQ(FourCC(both.format), "sowt");
  EXPECT_EQ(both.otherStreams, 1);
  EXPECT_FALSE(both.dataIsDecoded);  // the block framing around each packet is no obstacle
  EXPECT_EQ(TotalFrames(both), 88200);
}

// The name does not decide: an MP3 called .wav is an MP3, a WAV called .mp3 is a WAV.
TEST(ImportStreams, ContentDecidesNotTheName) {
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  ASSERT_TRUE(Ffmpeg(std::string(kTone) + " -c:a libmp3lame -f mp3 '" + dir.File("sound.wav") + "'"));
  ASSERT_TRUE(Ffmpeg(std::string(kTone) + " -c:a pcm_s16le -f wav '" + dir.File("sound.mp3") + "'"));
  ImportedSound mp3, wav;
  ASSERT_EQ(ImportSoundFile(dir.File("sound.wav").c_str(), &mp3), noErr);
  ASSERT_EQ(ImportSoundFile(dir.File("sound.mp3").c_str(), &wav), noErr);
  EXPECT_EQ(FourCC(mp3.format), ".mp3");
  EXPECT_EQ(FourCC(wav.format), "sowt");
}

}  // namespace
}  // namespace quorvel::sound::testing

namespace quorvel::sound::testing {
namespace {

// Decoded sound lives in a file nobody can open by name: nothing is left behind, whatever happens.
TEST(ImportDecoded, TemporaryFileHasNoName) {
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  const std::string source = dir.File("sound.flac");
  ASSERT_TRUE(Ffmpeg(std::string(kTone) + " -c:a flac -sample_fmt s16 '" + source + "'"));
  const std::string temp = dir.File("temp");
  mkdir(temp.c_str(), 0700);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", temp.c_str(), 1);
  ImportedSound sound;
  const OSErr err = ImportSoundFile(source.c_str(), &sound);
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_EQ(err, noErr);
  EXPECT_TRUE(sound.dataIsDecoded);
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  struct stat info {};
  ASSERT_EQ(fstat(int(sound.dataFile.native()), &info), 0);
  EXPECT_EQ(info.st_nlink, 0u);
  EXPECT_EQ(UInt64(info.st_size), UInt64(88200) * 4);
}

// Decoded sound that does not fit the file size the process may write is a full disk, as
// for every other file the media layer writes, not an unexplained I/O error.
TEST(ImportDecoded, FileSizeLimitIsAFullDisk) {
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  const std::string source = dir.File("sound.flac");
  ASSERT_TRUE(Ffmpeg(std::string(kTone) + " -c:a flac -sample_fmt s16 '" + source + "'"));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};  // the decoded sound takes 352 800 bytes
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    ImportedSound sound;
    const OSErr err = ImportSoundFile(source.c_str(), &sound);
    _exit(err == dskFulErr ? 0 : err == noErr ? 3 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error than dskFulErr; 2: no limit could be set; 3: no error";
}

}  // namespace
}  // namespace quorvel::sound::testing

namespace quorvel::sound::testing {
namespace {

void PutLe32(std::vector<UInt8>& v, UInt32 x) {
  for (int i = 0; i < 4; ++i) v.push_back(UInt8(x >> (8 * i)));
}

void PutTag(std::vector<UInt8>& v, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) v.push_back(UInt8(tag[i]));
}

// A WAV file of a hundred bytes whose metadata chunk declares two gigabytes: the import costs
// memory by what the file holds.
TEST(ImportDamaged, DeclaredChunkSizesDoNotDecideMemory) {
  TempDir dir;
  std::vector<UInt8> wav;
  PutTag(wav, "RIFF");
  PutLe32(wav, 0x7FFFFFF0);
  PutTag(wav, "WAVE");
  PutTag(wav, "fmt ");
  PutLe32(wav, 16);
  for (UInt32 v : {0x00020001u, 44100u, 44100u * 4, 0x00100004u}) PutLe32(wav, v);  // PCM, 2 ch, 16 bit
  PutTag(wav, "LIST");
  PutLe32(wav, 0x7FFFFF00);
  PutTag(wav, "INFO");
  PutTag(wav, "ICMT");
  PutLe32(wav, 0x7FFFF000);
  for (int i = 0; i < 40; ++i) wav.push_back('x');
  const std::string path = dir.File("crafted.wav");
  WriteFile(path, wav);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    ImportedSound sound;
    const OSErr err = ImportSoundFile(path.c_str(), &sound);
    getrusage(RUSAGE_SELF, &after);
    const long grownMiB = (after.ru_maxrss - before.ru_maxrss) / 1024;
    _exit(grownMiB > 128 ? 3 : err == noErr ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the import took more than 128 MiB; 2: the file was accepted";
}

}  // namespace
}  // namespace quorvel::sound::testing
