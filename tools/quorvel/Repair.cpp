// quorvel repair: an interrupted recording (a fragmented movie: its first 'moov' announces
// fragments with 'mvex', and the samples are described by the 'moof's after it) becomes a
// finished, flattened movie through FlattenMovieQT, in place or as a new file.
//
// Before anything is written the fragments are checked: a fragment whose box is broken is
// skipped up to the next box that is whole (found by its header; a fragment also by its
// sequence number), one whose samples lie outside the media data or last implausibly long is
// dropped, and a decode time that does not follow the fragments before it is set to follow
// them. The work is done on a copy beside the result (unnamed while it is mended, and under a
// name that a watch removes should the repair end early), which is renamed into place when
// the finished movie holds frames; a file that lost frames is never repaired in place.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CliSystem.h"
#include "Commands.h"
#include "Output.h"
#include "Signals.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

constexpr char kRepairHelp[] =
    "usage: quorvel [--verbose] repair FILE [OUT]\n"
    "Turns a recording that was interrupted before its end (the recorder killed, the power\n"
    "lost) into a finished movie with every frame of its complete fragments: in place, or\n"
    "into OUT (which must not exist yet) leaving FILE as it is. Damaged fragments are\n"
    "skipped and counted; a recording that lost frames is repaired only into OUT.\n";

// The longest path the library flattens.
constexpr std::size_t kMaxMoviePath = 250;
// A sample lasting longer than this is damage, not a frame.
constexpr std::uint64_t kLongestSampleSeconds = 60;

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t Load64(const std::uint8_t* p) { return std::uint64_t(Load32(p)) << 32 | Load32(p + 4); }
void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void Store64(std::uint8_t* p, std::uint64_t v) {
  Store32(p, static_cast<std::uint32_t>(v >> 32));
  Store32(p + 4, static_cast<std::uint32_t>(v));
}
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

bool ReadAt(sys::Handle fd, std::uint64_t at, void* buffer, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const long long n = sys::ReadAt(fd, at, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TopLevelType(std::uint32_t type) {
  for (std::uint32_t t : {Code("ftyp"), Code("wide"), Code("free"), Code("skip"), Code("mdat"), Code("moov"),
                          Code("moof"), Code("mfra"), Code("uuid"), Code("sidx"), Code("styp")}) {
    if (type == t) return true;
  }
  return false;
}

// The box header at `at`, if it is one of a top-level box that fits before end.
bool HeaderAt(sys::Handle fd, std::uint64_t at, std::uint64_t end, Box* b) {
  if (end - at < 8) return false;
  std::uint8_t h[16];
  const std::size_t want = end - at >= 16 ? 16 : 8;
  if (!ReadAt(fd, at, h, want)) return false;
  *b = Box{Load32(h + 4), at, Load32(h), 8};
  if (b->size == 1) {
    if (want < 16) return false;
    b->size = Load64(h + 8);
    b->header = 16;
  } else if (b->size == 0) {
    b->size = end - at;
  }
  return TopLevelType(b->type) && b->size >= b->header && b->size <= end - at;
}

// The boxes inside a box held in memory; false when they do not fill it exactly.
bool MemoryBoxes(const std::vector<std::uint8_t>& bytes, std::uint64_t start, std::uint64_t end,
                 std::vector<Box>* boxes) {
  boxes->clear();
  std::uint64_t at = start;
  while (at + 8 <= end) {
    Box b{Load32(&bytes[at + 4]), at, Load32(&bytes[at]), 8};
    if (b.size < 8 || b.size > end - at) return false;
    boxes->push_back(b);
    at += b.size;
  }
  return at == end;
}

const Box* Find(const std::vector<Box>& boxes, std::uint32_t type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

enum class State { kNotAMovie, kFinished, kInterrupted, kNothingToRecover, kDamagedHeader };

struct TrackFacts {
  std::uint32_t timeScale = 0;
  std::uint32_t defaultDuration = 0;  // 'trex'
  std::uint32_t defaultSize = 0;
  bool video = false;
};

// What a file is; for an interrupted recording, what of it can be kept and how the copy is
// mended (spans hidden as 'free', fragments dropped, decode times set).
struct Analysis {
  State state = State::kNotAMovie;
  unsigned long frames = 0;  // video samples: of the finished movie, or of the kept fragments
  double seconds = 0;        // of the finished movie
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hidden;  // [start, end) spans
  std::vector<std::uint64_t> dropped;                           // offsets of 'moof' boxes
  std::vector<std::pair<std::uint64_t, std::uint64_t>> times;   // 'tfdt' value offset, new value
  std::vector<bool> timeIsWide;
  unsigned long damaged = 0;  // fragments skipped or dropped
  unsigned long missing = 0;  // fragments whose sequence numbers the kept ones skip over
  unsigned long lost = 0;     // frames they held, as far as they can be counted
  // Sequence numbers set so that the kept fragments count 1, 2, 3 ...: 'mfhd' value offset,
  // new value.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sequences;
  bool lostUncounted = false;
  unsigned long timesSet = 0;
};

// Reads the movie atom: whether it is whole, announces fragments, its tracks, and for a
// finished movie its frames and length.
bool ReadMovieAtom(sys::Handle fd, const Box& moov, Analysis* a, bool* fragmented,
                   std::map<std::uint32_t, TrackFacts>* tracks) {
  if (moov.size > (std::uint64_t(64) << 20)) return false;
  std::vector<std::uint8_t> bytes(moov.size);
  if (!ReadAt(fd, moov.offset, bytes.data(), bytes.size())) return false;
  std::vector<Box> inside;
  if (!MemoryBoxes(bytes, moov.header, bytes.size(), &inside)) return false;
  const Box* mvhd = Find(inside, Code("mvhd"));
  if (mvhd == nullptr || mvhd->size < 8 + 100) return false;
  const std::uint8_t* p = &bytes[mvhd->offset + 8];
  const bool wide = p[0] == 1;
  const std::uint32_t scale = Load32(p + (wide ? 20 : 12));
  const std::uint64_t duration = wide ? Load64(p + 24) : Load32(p + 16);
  if (scale == 0) return false;
  a->seconds = static_cast<double>(duration) / scale;
  const Box* mvex = Find(inside, Code("mvex"));
  *fragmented = mvex != nullptr;
  for (const Box& trak : inside) {
    if (trak.type != Code("trak")) continue;
    std::vector<Box> t, m, i, s;
    if (!MemoryBoxes(bytes, trak.offset + 8, trak.offset + trak.size, &t)) return false;
    const Box* tkhd = Find(t, Code("tkhd"));
    const Box* mdia = Find(t, Code("mdia"));
    if (tkhd == nullptr || mdia == nullptr || tkhd->size < 8 + 24) return false;
    const bool wideTrack = bytes[tkhd->offset + 8] == 1;
    const std::uint32_t id = Load32(&bytes[tkhd->offset + 8 + (wideTrack ? 20 : 12)]);
    if (!MemoryBoxes(bytes, mdia->offset + 8, mdia->offset + mdia->size, &m)) return false;
    const Box* mdhd = Find(m, Code("mdhd"));
    const Box* hdlr = Find(m, Code("hdlr"));
    const Box* minf = Find(m, Code("minf"));
    if (mdhd == nullptr || hdlr == nullptr || minf == nullptr || mdhd->size < 8 + 24 || hdlr->size < 20) return false;
    TrackFacts& facts = (*tracks)[id];
    const bool wideMedia = bytes[mdhd->offset + 8] == 1;
    facts.timeScale = Load32(&bytes[mdhd->offset + 8 + (wideMedia ? 20 : 12)]);
    facts.video = Load32(&bytes[hdlr->offset + 16]) == Code("vide");
    if (facts.timeScale == 0) return false;
    if (!facts.video || !MemoryBoxes(bytes, minf->offset + 8, minf->offset + minf->size, &i)) continue;
    const Box* stbl = Find(i, Code("stbl"));
    if (stbl == nullptr || !MemoryBoxes(bytes, stbl->offset + 8, stbl->offset + stbl->size, &s)) continue;
    if (const Box* stsz = Find(s, Code("stsz")); stsz != nullptr && stsz->size >= 20) {
      a->frames += Load32(&bytes[stsz->offset + 16]);
    }
  }
  if (mvex != nullptr) {
    std::vector<Box> x;
    if (!MemoryBoxes(bytes, mvex->offset + 8, mvex->offset + mvex->size, &x)) return false;
    for (const Box& trex : x) {
      if (trex.type != Code("trex") || trex.size < 32) continue;
      auto it = tracks->find(Load32(&bytes[trex.offset + 12]));
      if (it == tracks->end()) continue;
      it->second.defaultDuration = Load32(&bytes[trex.offset + 20]);
      it->second.defaultSize = Load32(&bytes[trex.offset + 24]);
    }
  }
  return true;
}

// One track's part of a fragment.
struct TrackRun {
  std::uint32_t trackId = 0;
  bool hasTime = false;
  bool wideTime = false;
  std::uint64_t timeAt = 0;  // file offset of the 'tfdt' value
  std::uint64_t decodeTime = 0;
  std::uint64_t duration = 0;
  unsigned long samples = 0;
};

struct Fragment {
  std::uint32_t sequence = 0;
  std::uint64_t sequenceAt = 0;  // where the number is in the file
  std::vector<TrackRun> runs;
};

// Whether [at, at + size) lies in one of the spans (sorted, not overlapping).
bool Inside(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans, std::uint64_t at, std::uint64_t size) {
  auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(at, UINT64_MAX));
  if (it == spans.begin()) return false;
  --it;
  return at >= it->first && size <= it->second - at;
}

// Reads a fragment; false when it is broken, names an unknown track, has samples outside
// the media data (data: null to skip that check) or a sample too long to be one.
bool ReadFragment(sys::Handle fd, const Box& moof, const std::map<std::uint32_t, TrackFacts>& tracks,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>* data, Fragment* f,
                  bool checkDurations = true) {
  if (moof.size > (std::uint64_t(16) << 20) || moof.header != 8) return false;
  std::vector<std::uint8_t> bytes(moof.size);
  if (!ReadAt(fd, moof.offset, bytes.data(), bytes.size())) return false;
  std::vector<Box> inside;
  if (!MemoryBoxes(bytes, 8, bytes.size(), &inside)) return false;
  const Box* mfhd = Find(inside, Code("mfhd"));
  if (mfhd == nullptr || mfhd->size != 16) return false;
  f->sequence = Load32(&bytes[mfhd->offset + 12]);
  f->sequenceAt = moof.offset + mfhd->offset + 12;
  f->runs.clear();
  std::uint64_t previousEnd = moof.offset;
  for (const Box& traf : inside) {
    if (traf.type != Code("traf")) continue;
    std::vector<Box> parts;
    if (!MemoryBoxes(bytes, traf.offset + 8, traf.offset + traf.size, &parts)) return false;
    const Box* tfhd = Find(parts, Code("tfhd"));
    if (tfhd == nullptr || tfhd->size < 16) return false;
    const std::uint8_t* h = &bytes[tfhd->offset + 8];
    const std::uint32_t flags = Load32(h) & 0xFFFFFF;
    TrackRun run;
    run.trackId = Load32(h + 4);
    auto track = tracks.find(run.trackId);
    if (track == tracks.end()) return false;
    std::size_t at = 8;
    const std::size_t end = tfhd->size - 8;
    auto field = [&](std::size_t n) -> const std::uint8_t* {
      if (end - at < n) return nullptr;
      const std::uint8_t* q = h + at;
      at += n;
      return q;
    };
    std::uint64_t base = flags & 0x020000 ? moof.offset : previousEnd;
    std::uint32_t defaultDuration = track->second.defaultDuration;
    std::uint32_t defaultSize = track->second.defaultSize;
    if (flags & 0x01) {
      const std::uint8_t* q = field(8);
      if (q == nullptr) return false;
      base = Load64(q);
    }
    if ((flags & 0x02) && field(4) == nullptr) return false;
    if (flags & 0x08) {
      const std::uint8_t* q = field(4);
      if (q == nullptr) return false;
      defaultDuration = Load32(q);
    }
    if (flags & 0x10) {
      const std::uint8_t* q = field(4);
      if (q == nullptr) return false;
      defaultSize = Load32(q);
    }
    if (const Box* tfdt = Find(parts, Code("tfdt")); tfdt != nullptr) {
      if (tfdt->size < 16) return false;
      run.wideTime = bytes[tfdt->offset + 8] == 1;
      if (run.wideTime && tfdt->size < 20) return false;
      run.hasTime = true;
      run.timeAt = moof.offset + tfdt->offset + 12;
      run.decodeTime = run.wideTime ? Load64(&bytes[tfdt->offset + 12]) : Load32(&bytes[tfdt->offset + 12]);
    }
    const std::uint64_t longest = kLongestSampleSeconds * track->second.timeScale;
    std::uint64_t dataAt = base;
    for (const Box& trun : parts) {
      if (trun.type != Code("trun")) continue;
      if (trun.size < 16) return false;
      const std::uint8_t* t = &bytes[trun.offset + 8];
      const std::uint32_t trunFlags = Load32(t) & 0xFFFFFF;
      const std::uint32_t count = Load32(t + 4);
      std::size_t pos = 8;
      if (trunFlags & 0x01) {
        if (trun.size - 8 < pos + 4) return false;
        const auto offset = static_cast<std::int32_t>(Load32(t + pos));
        pos += 4;
        if (offset < 0 && std::uint64_t(-std::int64_t(offset)) > base) return false;
        dataAt = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
      }
      if (trunFlags & 0x04) pos += 4;
      const std::size_t entry = 4 * (((trunFlags & 0x100) != 0) + ((trunFlags & 0x200) != 0) +
                                     ((trunFlags & 0x400) != 0) + ((trunFlags & 0x800) != 0));
      if (trun.size - 8 < pos || (entry > 0 && (trun.size - 8 - pos) / entry < count)) return false;
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* e = t + pos + std::size_t(k) * entry;
        std::uint32_t duration = defaultDuration;
        std::uint32_t size = defaultSize;
        if (trunFlags & 0x100) duration = Load32(e), e += 4;
        if (trunFlags & 0x200) size = Load32(e);
        if (checkDurations && duration > longest) return false;
        if (data != nullptr && !Inside(*data, dataAt, size)) return false;
        dataAt += size;
        run.duration += duration;
      }
      run.samples += count;
    }
    previousEnd = dataAt;
    f->runs.push_back(run);
  }
  return !f->runs.empty();
}

// The first place after `from` where a top-level box starts that is whole: a fragment
// (read whole, with a sequence number after `sequence`), or a 'free' or 'mdat' box followed
// by another whole box or the end. end when there is none.
std::uint64_t NextWholeBox(sys::Handle fd, std::uint64_t from, std::uint64_t end, std::uint32_t sequence,
                           const std::map<std::uint32_t, TrackFacts>& tracks) {
  std::vector<std::uint8_t> block(std::size_t(1) << 20);
  for (std::uint64_t start = from >= 4 ? from - 4 : 0; start + 8 <= end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - start));
    if (!ReadAt(fd, start, block.data(), n)) return end;
    for (std::size_t i = 4; i + 4 <= n; ++i) {
      const std::uint32_t type = Load32(&block[i]);
      if (type != Code("moof") && type != Code("mdat") && type != Code("free")) continue;
      const std::uint64_t at = start + i - 4;
      if (at < from) continue;
      Box b;
      if (!HeaderAt(fd, at, end, &b)) continue;
      if (type == Code("moof")) {
        Fragment f;
        if (ReadFragment(fd, b, tracks, nullptr, &f) && f.sequence > sequence) return at;
        continue;
      }
      Box next;
      if (b.offset + b.size == end || HeaderAt(fd, b.offset + b.size, end, &next)) return at;
    }
    if (n < block.size()) break;
    start += n - 8;
  }
  return end;
}

// What the file on fd is; for an interrupted recording, what is kept and how it is mended.
Analysis Analyse(sys::Handle fd, std::uint64_t size) {
  Analysis a;
  std::map<std::uint32_t, TrackFacts> tracks;
  std::vector<Box> boxes;
  bool fragmented = false;
  bool haveMovie = false;
  std::uint32_t lastSequence = 0;
  for (std::uint64_t at = 0; at < size;) {
    Box b;
    if (HeaderAt(fd, at, size, &b)) {
      if (b.type == Code("moov") && !haveMovie) {
        haveMovie = true;
        if (!ReadMovieAtom(fd, b, &a, &fragmented, &tracks)) {
          a.state = State::kDamagedHeader;
          return a;
        }
        if (!fragmented) {
          a.state = State::kFinished;
          return a;
        }
      }
      if (b.type == Code("moof") && fragmented) {
        Fragment f;
        if (ReadFragment(fd, b, tracks, nullptr, &f)) lastSequence = std::max(lastSequence, f.sequence);
      }
      boxes.push_back(b);
      at += b.size;
      continue;
    }
    // A broken box: before the movie header the file is no recording we can read; after it,
    // the rest of a cut file, or damage in the middle that the next whole box ends.
    if (!fragmented) break;
    const std::uint64_t next = NextWholeBox(fd, at + 8, size, lastSequence, tracks);
    if (next == size) break;  // the cut end of the recording, which readers leave out
    a.hidden.push_back({at, next});
    ++a.damaged;
    at = next;
  }
  if (!haveMovie) {
    for (const Box& b : boxes) {
      if (b.type == Code("moof")) a.state = State::kNothingToRecover;  // fragments without their header
    }
    return a;
  }

  // Where sample data may lie: the 'mdat' payloads and the hidden spans.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data = a.hidden;
  for (const Box& b : boxes) {
    if (b.type == Code("mdat")) data.push_back({b.offset + b.header, b.offset + b.size});
  }
  std::sort(data.begin(), data.end());

  struct Progress {
    std::uint64_t end = 0;
    std::uint64_t longestFragment = 0;
    bool started = false;
  };
  std::map<std::uint32_t, Progress> progress;
  std::uint32_t sequence = 0;
  unsigned long droppedSince = 0;
  unsigned long countedSince = 0;  // frames of the fragments dropped since the last kept one
  bool uncountedSince = false;     // and whether some of them could not be counted
  unsigned long kept = 0;
  // The fragments and the hidden spans in file order.
  std::vector<Box> order;
  for (const Box& b : boxes) {
    if (b.type == Code("moof")) order.push_back(b);
  }
  for (const auto& [start, stop] : a.hidden) order.push_back(Box{0, start, stop - start, 0});
  std::sort(order.begin(), order.end(), [](const Box& x, const Box& y) { return x.offset < y.offset; });
  for (const Box& b : order) {
    if (b.type == 0) {
      ++droppedSince;
      uncountedSince = true;
      continue;
    }
    Fragment f;
    const bool whole = ReadFragment(fd, b, tracks, nullptr, &f);
    Fragment checked;
    if (!whole || f.sequence <= sequence || !ReadFragment(fd, b, tracks, &data, &checked)) {
      a.dropped.push_back(b.offset);
      ++a.damaged;
      ++droppedSince;
      if (whole || ReadFragment(fd, b, tracks, nullptr, &f, false)) {
        for (const TrackRun& r : f.runs) countedSince += tracks[r.trackId].video ? r.samples : 0;
      } else {
        uncountedSince = true;
      }
      continue;
    }
    // Numbers skipped beyond those of the fragments dropped since are fragments missing from
    // the file: lost like a damaged one.
    if (kept > 0 && f.sequence - sequence - 1 > droppedSince) {
      const unsigned long gap = f.sequence - sequence - 1 - droppedSince;
      a.missing += gap;
      droppedSince += gap;
      uncountedSince = true;
    }
    sequence = f.sequence;
    ++kept;
    if (f.sequence != kept) a.sequences.push_back({f.sequenceAt, static_cast<std::uint32_t>(kept)});
    for (const TrackRun& r : f.runs) {
      Progress& p = progress[r.trackId];
      const TrackFacts& facts = tracks[r.trackId];
      if (r.hasTime && !p.started && droppedSince == 0) {
        p.end = r.decodeTime;  // the first fragment starts the track
      } else if (r.hasTime && r.decodeTime != p.end) {
        // A decode time ahead of the track is a gap only as long as the fragments that were
        // lost could have lasted; any other one is set to follow the fragments before it.
        const std::uint64_t allowed =
            std::uint64_t(droppedSince) * std::max<std::uint64_t>(p.longestFragment, 2ull * facts.timeScale);
        if (r.decodeTime > p.end && r.decodeTime - p.end <= allowed) {
          if (facts.video && r.samples > 0) {
            // The frames lost, counted at this fragment's frame rate.
            const std::uint64_t average = std::max<std::uint64_t>(1, r.duration / r.samples);
            a.lost += static_cast<unsigned long>((r.decodeTime - p.end + average / 2) / average);
            countedSince = 0;
            uncountedSince = false;
          }
          p.end = r.decodeTime;
        } else if (p.started) {
          a.times.push_back({r.timeAt, p.end});
          a.timeIsWide.push_back(r.wideTime);
          ++a.timesSet;
        } else {
          p.end = r.decodeTime;
        }
      }
      p.started = true;
      p.end += r.duration;
      p.longestFragment = std::max(p.longestFragment, r.duration);
      if (facts.video) a.frames += r.samples;
    }
    a.lost += countedSince;
    if (uncountedSince) a.lostUncounted = true;
    droppedSince = 0;
    countedSince = 0;
    uncountedSince = false;
  }
  a.lost += countedSince;
  if (uncountedSince) a.lostUncounted = true;
  a.state = kept > 0 ? State::kInterrupted : State::kNothingToRecover;
  return a;
}

// Copies the file on in to the new file on out and mends the copy; false with errno set.
bool CopyAndMend(sys::Handle in, sys::Handle out, std::uint64_t size, const Analysis& a) {
  std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    if (!ReadAt(in, at, buffer.data(), n)) {
      if (errno == 0) errno = EIO;
      return false;
    }
    for (std::size_t done = 0; done < n;) {
      const long long w = sys::WriteAt(out, at + done, buffer.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    at += n;
  }
  auto put = [&](std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
    return sys::WriteAt(out, at, bytes, n) == static_cast<long long>(n);
  };
  for (const auto& [start, stop] : a.hidden) {
    std::uint8_t header[16];
    std::size_t n = 8;
    if (stop - start <= 0xFFFFFFFFu) {
      Store32(header, static_cast<std::uint32_t>(stop - start));
      Store32(header + 4, Code("free"));
    } else {
      Store32(header, 1);
      Store32(header + 4, Code("free"));
      Store64(header + 8, stop - start);
      n = 16;
    }
    if (!put(start, header, n)) return false;
  }
  for (std::uint64_t at : a.dropped) {
    std::uint8_t type[4];
    Store32(type, Code("free"));
    if (!put(at + 4, type, 4)) return false;
  }
  for (const auto& [at, number] : a.sequences) {
    std::uint8_t value[4];
    Store32(value, number);
    if (!put(at, value, 4)) return false;
  }
  for (std::size_t i = 0; i < a.times.size(); ++i) {
    std::uint8_t value[8];
    Store64(value, a.times[i].second);
    const bool wide = a.timeIsWide[i];
    if (!wide) Store32(value, static_cast<std::uint32_t>(std::min<std::uint64_t>(a.times[i].second, 0xFFFFFFFFu)));
    if (!put(a.times[i].first, value, wide ? 8 : 4)) return false;
  }
  return true;
}

// What was left out, for the messages: "; 2 damaged fragments skipped (about 60 frames lost)".
std::string Losses(const Analysis& a) {
  std::string text;
  char line[200];
  if (a.damaged > 0 || a.missing > 0) {
    std::string what;
    if (a.damaged > 0) {
      std::snprintf(line, sizeof line, "%lu damaged fragment%s skipped", a.damaged, a.damaged == 1 ? "" : "s");
      what = line;
    }
    if (a.missing > 0) {
      std::snprintf(line, sizeof line, "%s%lu fragment%s missing (skipped by the sequence numbers)",
                    what.empty() ? "" : ", ", a.missing, a.missing == 1 ? "" : "s");
      what += line;
    }
    std::snprintf(line, sizeof line, "; %s (%s%lu frames lost%s)", what.c_str(),
                  a.lostUncounted ? "at least " : "about ", a.lost,
                  a.lostUncounted ? ", some could not be counted" : "");
    text += line;
  }
  if (a.timesSet > 0) {
    std::snprintf(line, sizeof line,
                  "; %lu fragment time%s that did not follow the fragments before set to follow them", a.timesSet,
                  a.timesSet == 1 ? "" : "s");
    text += line;
  }
  return text;
}

}  // namespace

int Repair(int argc, char** argv) {
  if (argc < 1 || argc > 2 || std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0) {
    const bool help = argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0);
    std::fputs(kRepairHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const std::string file = argv[0];
  const bool intoOut = argc == 2;
  const std::string target = intoOut ? argv[1] : file;
  // Opened without waiting (a FIFO would wait for a writer for ever), then looked at.
  const sys::Handle in = sys::OpenForReading(file);
  if (in == sys::kNoFile) {
    std::fprintf(stderr, "quorvel: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  struct FileCloser {
    sys::Handle file;
    ~FileCloser() { sys::Close(file); }
  } closer{in};
  sys::Info st;
  if (!sys::InfoOf(in, &st) || st.kind != sys::Kind::regular) {
    std::fprintf(stderr, "quorvel: %s is not a regular file\n", file.c_str());
    return 1;
  }
  if (sys::BeingWritten(in)) {
    std::fprintf(stderr,
                 "quorvel: %s is being written by a recording that is still running; repair it once that "
                 "recording has stopped\n",
                 file.c_str());
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(st.size);
  const Analysis a = Analyse(in, size);
  switch (a.state) {
    case State::kNotAMovie:
      std::fprintf(stderr, "quorvel: %s is not an interrupted recording\n", file.c_str());
      return 1;
    case State::kDamagedHeader:
      std::fprintf(stderr, "quorvel: the movie header of %s is damaged: nothing can be recovered\n", file.c_str());
      return 1;
    case State::kFinished:
      std::printf("quorvel: %s is already finished (%lu frames, %.2f seconds); nothing to repair\n", file.c_str(),
                  a.frames, a.seconds);
      return 0;
    case State::kNothingToRecover:
      std::fprintf(stderr, "quorvel: %s is an interrupted recording with no complete fragment: nothing to recover%s\n",
                   file.c_str(), Losses(a).c_str());
      return 1;
    case State::kInterrupted:
      break;
  }
  if (a.frames == 0) {
    std::fprintf(stderr, "quorvel: no frame of %s can be recovered%s\n", file.c_str(), Losses(a).c_str());
    return 1;
  }
  if (!intoOut && (a.damaged > 0 || a.missing > 0)) {
    std::fprintf(
        stderr,
        "quorvel: %s is damaged%s; %lu frames can be recovered: give OUT to write them there (%s is unchanged)\n",
        file.c_str(), Losses(a).c_str(), a.frames, file.c_str());
    return 1;
  }
  sys::Info existing;
  if (intoOut && sys::InfoAt(target, false, &existing)) {
    std::fprintf(stderr, "quorvel: %s exists; repair writes a new file\n", target.c_str());
    return 1;
  }

  // The copy is mended in a work file beside the result, given a name of its own for the
  // library to finish it, and placed once it is a finished movie; until then it is removed
  // should this process end first, however it ends.
  const std::string folder = FolderOf(target);
  if (folder.size() + std::strlen("/.qv-repair-XXXXXX") > kMaxMoviePath) {
    std::fprintf(stderr, "quorvel: the folder of %s has too long a path to finish a movie in\n", target.c_str());
    return 1;
  }
  sys::WorkFile work;
  if (!work.Create(folder, intoOut ? sys::NewFilePermissions() : st.permissions)) {
    std::fprintf(stderr, "quorvel: cannot write beside %s: %s\n", target.c_str(), std::strerror(errno));
    return 1;
  }
  errno = 0;
  bool copied = CopyAndMend(in, work.file(), size, a);
  int copyError = errno;
  if (copied) {
    copied = work.Name();
    copyError = errno;
  }
  if (!copied) {
    std::fprintf(stderr, "quorvel: cannot write beside %s: %s\n", target.c_str(), std::strerror(copyError));
    return 1;
  }
  SetAbortCleanup(work.name(), "");
  struct Unwatch {
    ~Unwatch() { SetAbortCleanup("", ""); }
  } unwatch;
  if (InitializeQT() == 0) {
    std::fprintf(stderr, "quorvel: starting the media layer failed (error %d)\n", GetLastErrorQT());
    return 1;
  }
  InstallLog();
  std::string workName = work.name();
  const int flattened = FlattenMovieQT(workName.data());
  const int error = GetLastErrorQT();
  UninitializeQT();
  work.Finished();
  Analysis after;
  {
    const sys::Handle check = sys::OpenForReading(work.name());
    sys::Info cs;
    if (check != sys::kNoFile && sys::InfoOf(check, &cs)) after = Analyse(check, static_cast<std::uint64_t>(cs.size));
    sys::Close(check);
  }
  if (flattened != 1 || after.state != State::kFinished || after.frames == 0) {
    std::fprintf(stderr, "quorvel: repairing %s failed (error %d); %s is unchanged\n", file.c_str(), error,
                 file.c_str());
    return 1;
  }
  // Into OUT: a new name that must still be free; in place: the finished movie replaces the
  // recording in one step (its file closed first: Windows replaces no file that is open).
  sys::Close(in);
  closer.file = sys::kNoFile;
  const bool placed = intoOut ? work.PlaceNew(target) : work.PlaceOver(target);
  if (!placed) {
    std::fprintf(stderr, "quorvel: cannot write %s: %s\n", target.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("quorvel: repaired %s: %lu frames, %.2f seconds recovered%s\n", target.c_str(), after.frames,
              after.seconds, Losses(a).c_str());
  return 0;
}

}  // namespace quorvel::cli
