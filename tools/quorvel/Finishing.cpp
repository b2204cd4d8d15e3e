#include "Finishing.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel.h"

namespace {

constexpr char kFlattenHelp[] =
    "usage: quorvel flatten MOVIE\n"
    "Rewrites a finished movie in place as one self-contained file with its header first,\n"
    "its tracks interleaved, so that it plays while it downloads.\n";

constexpr int kToneRate = 44100;

void Put16(std::vector<std::uint8_t>& out, unsigned v, bool big) {
  if (big) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v, bool big) {
  if (big) {
    Put16(out, v >> 16, true);
    Put16(out, v & 0xFFFF, true);
  } else {
    Put16(out, v & 0xFFFF, false);
    Put16(out, v >> 16, false);
  }
}

void PutCode(std::vector<std::uint8_t>& out, const char* code) { out.insert(out.end(), code, code + 4); }

// A two-note chime, mono 16-bit, fading in and out so it starts and ends without a click.
std::vector<std::int16_t> Tone(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kToneRate);
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kToneRate;
    const double pitch = std::fmod(t, 1.0) < 0.5 ? 523.25 : 659.25;
    const double fade = std::min({1.0, t * 20, (seconds - t) * 20});
    samples[i] = static_cast<std::int16_t>(std::lround(9000 * fade * std::sin(2 * M_PI * pitch * t)));
  }
  return samples;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<std::uint8_t> WaveFile(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  PutCode(out, "RIFF");
  Put32(out, 36 + data, false);
  PutCode(out, "WAVE");
  PutCode(out, "fmt ");
  Put32(out, 16, false);
  Put16(out, 1, false);  // PCM
  Put16(out, 1, false);  // mono
  Put32(out, kToneRate, false);
  Put32(out, kToneRate * 2, false);
  Put16(out, 2, false);
  Put16(out, 16, false);
  PutCode(out, "data");
  Put32(out, data, false);
  for (std::int16_t s : samples) Put16(out, static_cast<std::uint16_t>(s), false);
  return out;
}

// Atoms built in place: Begin leaves the size to End.
class Atoms {
 public:
  void Begin(const char* type) {
    open_.push_back(bytes.size());
    Put32(bytes, 0, true);
    PutCode(bytes, type);
  }
  void End() {
    const std::size_t at = open_.back();
    open_.pop_back();
    const auto size = static_cast<std::uint32_t>(bytes.size() - at);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  void U16(unsigned v) { Put16(bytes, v, true); }
  void U32(std::uint32_t v) { Put32(bytes, v, true); }
  void Zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
  std::vector<std::uint8_t> bytes;

 private:
  std::vector<std::size_t> open_;
};

// A QuickTime movie with one sound track of 16-bit big-endian PCM ('twos'), one media
// sample per frame.
std::vector<std::uint8_t> SoundMovie(const std::vector<std::int16_t>& samples) {
  const auto frames = static_cast<std::uint32_t>(samples.size());
  Atoms a;
  a.Begin("ftyp");
  PutCode(a.bytes, "qt  ");
  a.U32(0x200);
  PutCode(a.bytes, "qt  ");
  a.End();
  a.Begin("mdat");
  const std::uint32_t dataOffset = static_cast<std::uint32_t>(a.bytes.size());
  for (std::int16_t s : samples) a.U16(static_cast<std::uint16_t>(s));
  a.End();
  const std::uint32_t movieDuration = static_cast<std::uint32_t>(static_cast<std::uint64_t>(frames) * 1000 / kToneRate);
  const std::uint32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  a.Begin("moov");
  a.Begin("mvhd");
  a.Zeros(12);
  a.U32(1000);
  a.U32(movieDuration);
  a.U32(0x10000);
  a.U16(0x100);
  a.Zeros(10);
  for (std::uint32_t m : matrix) a.U32(m);
  a.Zeros(24);
  a.U32(2);
  a.End();
  a.Begin("trak");
  a.Begin("tkhd");
  a.U32(3);
  a.Zeros(8);
  a.U32(1);
  a.Zeros(4);
  a.U32(movieDuration);
  a.Zeros(12);
  a.U16(0x100);
  a.Zeros(2);
  for (std::uint32_t m : matrix) a.U32(m);
  a.Zeros(8);
  a.End();
  a.Begin("mdia");
  a.Begin("mdhd");
  a.Zeros(12);
  a.U32(kToneRate);
  a.U32(frames);
  a.U16(0x55C4);
  a.U16(0);
  a.End();
  a.Begin("hdlr");
  a.Zeros(4);
  PutCode(a.bytes, "mhlr");
  PutCode(a.bytes, "soun");
  a.Zeros(13);
  a.End();
  a.Begin("minf");
  a.Begin("smhd");
  a.Zeros(8);
  a.End();
  a.Begin("dinf");
  a.Begin("dref");
  a.Zeros(4);
  a.U32(1);
  a.Begin("alis");
  a.U32(1);
  a.End();
  a.End();
  a.End();
  a.Begin("stbl");
  a.Begin("stsd");
  a.Zeros(4);
  a.U32(1);
  a.Begin("twos");
  a.Zeros(6);
  a.U16(1);
  a.Zeros(8);
  a.U16(1);   // channels
  a.U16(16);  // bits
  a.Zeros(4);
  a.U32(static_cast<std::uint32_t>(kToneRate) << 16);
  a.End();
  a.End();
  a.Begin("stts");
  a.Zeros(4);
  a.U32(1);
  a.U32(frames);
  a.U32(1);
  a.End();
  a.Begin("stsc");
  a.Zeros(4);
  a.U32(1);
  a.U32(1);
  a.U32(frames);
  a.U32(1);
  a.End();
  a.Begin("stsz");
  a.Zeros(4);
  a.U32(2);
  a.U32(frames);
  a.End();
  a.Begin("stco");
  a.Zeros(4);
  a.U32(1);
  a.U32(dataOffset);
  a.End();
  a.End();  // stbl
  a.End();  // minf
  a.End();  // mdia
  a.End();  // trak
  a.End();  // moov
  return a.bytes;
}

int Failure(const char* what, const char* path) {
  std::fprintf(stderr, "quorvel: %s %s failed (error %d)\n", what, path, GetLastErrorQT());
  return 1;
}

}  // namespace

int AddSoundFile(const char* path) {
  if (AddMP3FileAsTrack(const_cast<char*>(path)) == 1) return 0;
  if (GetLastErrorQT() == 0) {
    std::fprintf(stderr, "quorvel: %s is not a sound file with exactly one sound track\n", path);
    return 1;
  }
  return Failure("adding the sound file", path);
}

int FlattenMovieFile(const char* path) {
  if (FlattenMovieQT(const_cast<char*>(path)) == 1) return 0;
  if (GetLastErrorQT() == 0) {
    std::fprintf(stderr, "quorvel: flattening %s failed; the movie is unchanged\n", path);
    return 1;
  }
  return Failure("opening the movie", path);
}

int FlattenCommand(int argc, char** argv) {
  if (argc != 1 || std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0) {
    const bool help = argc == 1;
    std::fputs(kFlattenHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  if (InitializeQT() == 0) {
    std::fprintf(stderr, "quorvel: starting the media layer failed (error %d)\n", GetLastErrorQT());
    return 1;
  }
  const int status = FlattenMovieFile(argv[0]);
  UninitializeQT();
  return status;
}

int AddDemoTone(double seconds) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-demo-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "quorvel demo: cannot create a temporary directory\n");
    return 1;
  }
  const std::vector<std::int16_t> tone = Tone(seconds);
  const std::string wave = pattern + "/tone.wav";
  const std::string movie = pattern + "/tone.mov";
  int status = 1;
  if (WriteFile(wave, WaveFile(tone)) && AddMP3FileAsTrack(const_cast<char*>(wave.c_str())) == 1) {
    status = 0;
  } else if (WriteFile(movie, SoundMovie(tone))) {
    status = AddSoundFile(movie.c_str());
  } else {
    std::fprintf(stderr, "quorvel demo: cannot write the tone\n");
  }
  unlink(wave.c_str());
  unlink(movie.c_str());
  rmdir(pattern.c_str());
  return status;
}
