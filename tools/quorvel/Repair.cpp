// quorvel repair: an interrupted recording (a fragmented movie: its first 'moov' announces
// fragments with 'mvex', and the samples are described by the 'moof's after it) becomes a
// finished, flattened movie through FlattenMovieQT, in place or as a new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

constexpr char kRepairHelp[] =
    "usage: quorvel [--verbose] repair FILE [OUT]\n"
    "Turns a recording that was interrupted before its end (the recorder killed, the power\n"
    "lost) into a finished movie with every frame of its complete fragments: in place, or\n"
    "into OUT (which must not exist yet) leaving FILE as it is.\n";

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t Load64(const std::uint8_t* p) { return std::uint64_t(Load32(p)) << 32 | Load32(p + 4); }
constexpr std::uint32_t Code(const char (&c)[5]) {
  return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
         std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint8_t(c[3]);
}

struct Box {
  std::uint32_t type;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t header;
};

// The boxes from start to end of a file (stops at the first one that does not fit).
std::vector<Box> FileBoxes(int fd, std::uint64_t start, std::uint64_t end) {
  std::vector<Box> boxes;
  for (std::uint64_t at = start; end - at >= 8;) {
    std::uint8_t h[16];
    const ssize_t n = pread(fd, h, sizeof h, static_cast<off_t>(at));
    if (n < 8) break;
    Box b{Load32(h + 4), at, Load32(h), 8};
    if (b.size == 1) {
      if (n < 16) break;
      b.size = Load64(h + 8);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = end - at;
    }
    if (b.size < b.header || b.size > end - at) break;
    boxes.push_back(b);
    at += b.size;
  }
  return boxes;
}

// The boxes inside a box held in memory.
std::vector<Box> MemoryBoxes(const std::vector<std::uint8_t>& bytes, std::uint64_t start, std::uint64_t end) {
  std::vector<Box> boxes;
  for (std::uint64_t at = start; at + 8 <= end;) {
    Box b{Load32(&bytes[at + 4]), at, Load32(&bytes[at]), 8};
    if (b.size < 8 || b.size > end - at) break;
    boxes.push_back(b);
    at += b.size;
  }
  return boxes;
}

const Box* Find(const std::vector<Box>& boxes, std::uint32_t type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

enum class State { kNotAMovie, kFinished, kInterrupted, kNothingToRecover };

struct Summary {
  State state = State::kNotAMovie;
  unsigned long frames = 0;  // video samples of the finished movie
  double seconds = 0;
};

// What the file at path is, and for a finished movie its video frames and length.
bool Inspect(const std::string& path, Summary* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return false;
  }
  const std::vector<Box> top = FileBoxes(fd, 0, static_cast<std::uint64_t>(st.st_size));
  const Box* moov = Find(top, Code("moov"));
  *out = Summary();
  if (moov != nullptr && moov->size <= (std::uint64_t(64) << 20)) {
    std::vector<std::uint8_t> bytes(moov->size);
    if (pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(moov->offset)) == static_cast<ssize_t>(bytes.size())) {
      const std::vector<Box> inside = MemoryBoxes(bytes, moov->header, bytes.size());
      if (Find(inside, Code("mvex")) == nullptr) {
        out->state = State::kFinished;
      } else {
        std::size_t fragments = 0;
        for (const Box& b : top) fragments += b.offset > moov->offset && b.type == Code("moof");
        out->state = fragments > 0 ? State::kInterrupted : State::kNothingToRecover;
      }
      if (const Box* mvhd = Find(inside, Code("mvhd")); mvhd != nullptr && mvhd->size >= 8 + 32) {
        const std::uint8_t* p = &bytes[mvhd->offset + 8];
        const bool wide = p[0] == 1;
        const std::uint32_t scale = Load32(p + (wide ? 20 : 12));
        const std::uint64_t duration = wide ? Load64(p + 24) : Load32(p + 16);
        if (scale != 0) out->seconds = static_cast<double>(duration) / scale;
      }
      for (const Box& trak : inside) {
        if (trak.type != Code("trak")) continue;
        const std::vector<Box> t = MemoryBoxes(bytes, trak.offset + 8, trak.offset + trak.size);
        const Box* mdia = Find(t, Code("mdia"));
        if (mdia == nullptr) continue;
        const std::vector<Box> m = MemoryBoxes(bytes, mdia->offset + 8, mdia->offset + mdia->size);
        const Box* hdlr = Find(m, Code("hdlr"));
        const Box* minf = Find(m, Code("minf"));
        if (hdlr == nullptr || minf == nullptr || hdlr->size < 20 ||
            Load32(&bytes[hdlr->offset + 16]) != Code("vide")) {
          continue;
        }
        const std::vector<Box> i = MemoryBoxes(bytes, minf->offset + 8, minf->offset + minf->size);
        const Box* stbl = Find(i, Code("stbl"));
        if (stbl == nullptr) continue;
        const std::vector<Box> s = MemoryBoxes(bytes, stbl->offset + 8, stbl->offset + stbl->size);
        if (const Box* stsz = Find(s, Code("stsz")); stsz != nullptr && stsz->size >= 20) {
          out->frames += Load32(&bytes[stsz->offset + 16]);
        }
      }
    }
  } else if (moov == nullptr && Find(top, Code("moof")) != nullptr) {
    out->state = State::kNothingToRecover;  // fragments whose movie header is gone
  }
  close(fd);
  return true;
}

// Copies from to a new file to (refused when it exists); false with errno set.
bool CopyFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int saved = errno;
    close(in);
    errno = saved;
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  const int saved = errno;
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) {
    unlink(to.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

int Repair(int argc, char** argv) {
  if (argc < 1 || argc > 2 || std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0) {
    const bool help = argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0);
    std::fputs(kRepairHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const std::string file = argv[0];
  Summary before;
  if (!Inspect(file, &before)) {
    std::fprintf(stderr, "quorvel: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  switch (before.state) {
    case State::kNotAMovie:
      std::fprintf(stderr, "quorvel: %s is not an interrupted recording\n", file.c_str());
      return 1;
    case State::kFinished:
      std::printf("quorvel: %s is already finished (%lu frames, %.2f seconds); nothing to repair\n", file.c_str(),
                  before.frames, before.seconds);
      return 0;
    case State::kNothingToRecover:
      std::fprintf(stderr, "quorvel: %s is an interrupted recording with no complete fragment: nothing to recover\n",
                   file.c_str());
      return 1;
    case State::kInterrupted:
      break;
  }
  std::string target = file;
  if (argc == 2) {
    target = argv[1];
    if (!CopyFile(file, target)) {
      std::fprintf(stderr, "quorvel: cannot write %s: %s\n", target.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (InitializeQT() == 0) {
    std::fprintf(stderr, "quorvel: starting the media layer failed (error %d)\n", GetLastErrorQT());
    if (target != file) unlink(target.c_str());
    return 1;
  }
  InstallLog();
  const int flattened = FlattenMovieQT(target.data());
  const int error = GetLastErrorQT();
  UninitializeQT();
  Summary after;
  if (flattened != 1 || !Inspect(target, &after) || after.state != State::kFinished) {
    std::fprintf(stderr, "quorvel: repairing %s failed (error %d); %s is unchanged\n", file.c_str(), error,
                 file.c_str());
    if (target != file) unlink(target.c_str());
    return 1;
  }
  std::printf("quorvel: repaired %s: %lu frames, %.2f seconds recovered\n", target.c_str(), after.frames,
              after.seconds);
  return 0;
}

}  // namespace quorvel::cli
