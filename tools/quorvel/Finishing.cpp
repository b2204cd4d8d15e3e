// quorvel flatten, record --audio and the demo's chime.
#include "Finishing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "CliSystem.h"
#include "Commands.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

constexpr char kFlattenHelp[] =
    "usage: quorvel [--verbose] flatten MOVIE\n"
    "Rewrites a finished movie in place as one self-contained file with its header first,\n"
    "its tracks interleaved, so that it plays while it downloads.\n";

constexpr int kToneRate = 44100;

// Only the low 16 bits of v are written: 0x1234 becomes 12 34 when big is set, else 34 12.
void Put16(std::vector<std::uint8_t>& out, unsigned v, bool big) {
  if (big) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}

// The order of the two halves has to follow the order of the bytes within them: 44100 (0x0000AC44)
// with big false gives 44 AC 00 00.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v, bool big) {
  if (big) {
    Put16(out, v >> 16, true);
    Put16(out, v & 0xFFFF, true);
  } else {
    Put16(out, v & 0xFFFF, false);
    Put16(out, v >> 16, false);
  }
}

// Copies exactly four characters without a terminator, so code must hold at least four.
void PutCode(std::vector<std::uint8_t>& out, const char* code) { out.insert(out.end(), code, code + 4); }

// A two-note chime, mono 16-bit, fading in and out so it starts and ends without a click.
std::vector<std::int16_t> Tone(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kToneRate);
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kToneRate;
    // The pitch, in hertz, changes every half second: the lower note fills the first half of each
    // second, the higher one the second half.
    const double pitch = std::fmod(t, 1.0) < 0.5 ? 523.25 : 659.25;
    // The smallest of the three wins: the volume rises over the first 0.05 s (2205 samples), stays
    // at 1, and falls over the last 0.05 s. The peak of 9000 keeps samples well inside 16 bits.
    const double fade = std::min({1.0, t * 20, (seconds - t) * 20});
    samples[i] = static_cast<std::int16_t>(std::lround(9000 * fade * std::sin(2 * std::numbers::pi * pitch * t)));
  }
  return samples;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may fail to reach the disk only at the close, so its result counts too. fclose
  // stands first so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

std::vector<std::uint8_t> WaveFile(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  PutCode(out, "RIFF");
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8 for
  // the data chunk's header make 36. Five seconds of tone hold 441000 data bytes, so 441036 is
  // written.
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

// Reads the library's last error when called, so no other library call should come between the
// failure and this one.
int Failure(const char* what, const char* path) {
  std::fprintf(stderr, "quorvel: %s %s failed (error %d)\n", what, path, GetLastErrorQT());
  return 1;
}

}  // namespace

int AddSoundFile(const char* path) {
  if (AddMP3FileAsTrack(const_cast<char*>(path)) == 1) return 0;
  // A failure with no error code is reported as an unsuitable file; any other goes out with its
  // number.
  if (GetLastErrorQT() == 0) {
    std::fprintf(stderr, "quorvel: %s is not a sound file with exactly one sound track\n", path);
    return 1;
  }
  return Failure("adding the sound file", path);
}

int FlattenMovieFile(const char* path) {
  if (FlattenMovieQT(const_cast<char*>(path)) == 1) return 0;
  switch (GetLastErrorQT()) {
    case -47:  // fBsyErr: the writer's lock
      std::fprintf(stderr,
                   "quorvel: %s is being written by a recording that is still running; flatten it once that "
                   "recording has ended\n",
                   path);
      return 1;
    case -43:  // fnfErr
      // A path that exists but is a folder, say, gets its own message; one that cannot be looked
      // up falls through to the general message with the error number.
      if (sys::Info st; sys::InfoAt(path, true, &st) && st.kind != sys::Kind::regular) {
        std::fprintf(stderr, "quorvel: %s is not a regular file\n", path);
        return 1;
      }
      break;
    case -2002:  // badPublicMovieAtom
    case -2011:  // invalidSampleTable
      std::fprintf(stderr,
                   "quorvel: %s is damaged; flattening it would lose what its damaged parts hold, so it is unchanged "
                   "(quorvel repair %s OUT recovers an interrupted recording's intact fragments)\n",
                   path, path);
      return 1;
    default:
      break;
  }
  if (GetLastErrorQT() == 0) {
    std::fprintf(stderr, "quorvel: flattening %s failed; the movie is unchanged\n", path);
    return 1;
  }
  return Failure("opening the movie", path);
}

int FlattenCommand(int argc, char** argv) {
  // With one argument this branch is entered only for a help option, so argc == 1 alone tells help
  // (standard output, status 0) from wrong usage (standard error, status 2).
  if (argc != 1 || std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0) {
    const bool help = argc == 1;
    std::fputs(kFlattenHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  if (InitializeQT() == 0) {
    std::fprintf(stderr, "quorvel: starting the media layer failed (error %d)\n", GetLastErrorQT());
    return 1;
  }
  InstallLog();
  const int status = FlattenMovieFile(argv[0]);
  UninitializeQT();
  return status;
}

int AddDemoTone(double seconds) {
  std::string folder = sys::TemporaryFolder() + "/quorvel-demo-XXXXXX";
  if (!sys::CreateUniqueFolder(&folder)) {
    std::fprintf(stderr, "quorvel demo: cannot create a temporary directory\n");
    return 1;
  }
  const std::string wave = folder + "/tone.wav";
  // Stays 1 unless AddSoundFile replaces it, so a tone that could not be written counts as a
  // failure.
  int status = 1;
  if (WriteFile(wave, WaveFile(Tone(seconds)))) {
    status = AddSoundFile(wave.c_str());
  } else {
    std::fprintf(stderr, "quorvel demo: cannot write the tone\n");
  }
  // The file goes first because a folder has to be empty to be removed; both steps run whether or
  // not the tone was added.
  sys::RemoveFile(wave);
  sys::RemoveFolder(folder);
  return status;
}

}  // namespace quorvel::cli
