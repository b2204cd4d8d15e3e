// Writes the movie reader fuzzer's seed corpus with our own movie writer: small movies that
// between them hold every atom and table form the writer produces, plus the ISO forms of the
// handler and data reference that other writers use.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "AtomFactory.h"
#include "ByteStream.h"
#include "MovieModel.h"
#include "MovieReader.h"
#include "platform/ImageCompression.h"
#include "platform/MacMemory.h"
#include "platform/Movies.h"

namespace {

using namespace quorvel::movie;

// Hands the storage a stream that the caller keeps.
class BorrowedStream final : public ByteStream {
 public:
  // Holds only a reference, so inner must outlive the wrapper. In Record the storage gets the
  // wrapper while file stays a local whose bytes are read at the end.
  explicit BorrowedStream(ByteStream& inner) : inner_(inner) {}
  OSErr Read(void* b, std::size_t n) override { return inner_.Read(b, n); }
  OSErr Write(const void* d, std::size_t n) override { return inner_.Write(d, n); }
  OSErr Seek(UInt64 p) override { return inner_.Seek(p); }
  OSErr Tell(UInt64* p) override { return inner_.Tell(p); }
  OSErr GetSize(UInt64* s) override { return inner_.GetSize(s); }
  OSErr Truncate(UInt64 s) override { return inner_.Truncate(s); }

 private:
  ByteStream& inner_;
};

// Builds the fixed struct followed by two atoms, 26 and 18 bytes long by their own size fields, so
// a change to an atom's length must change its size field too. The caller disposes of the handle.
Handle ImageDescriptionWith(UInt8 profile) {
  const UInt8 ext[] = {0, 0, 0, 26, 'a', 'v', 'c', 'C', 1, profile, 0, 30, 0xFF, 0xE1, 0, 4, 0x67, profile, 0, 30, 1,
                       0, 3, 0x68, 0xEE, 0x3C, 0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 6, 0, 1, 0, 6};
  Handle h = NewHandleClear(static_cast<Size>(sizeof(ImageDescription) + sizeof ext));
  auto* d = reinterpret_cast<ImageDescription*>(*h);
  d->idSize = static_cast<SInt32>(sizeof(ImageDescription) + sizeof ext);
  d->cType = kH264CodecType;
  d->width = 16;
  d->height = 16;
  d->hRes = d->vRes = 72 << 16;
  d->frameCount = 1;
  d->depth = 24;
  d->clutID = -1;
  std::memcpy(*h + sizeof(ImageDescription), ext, sizeof ext);
  return h;
}

// A sound description in native order: version 0 (36 bytes) or 2 (72 bytes).
Handle SoundDescription(int version) {
  std::vector<UInt8> d(version == 2 ? 72 : 36);
  // The argument's type sets the field width: SInt16(1) fills 2 bytes, while 8000.0 is a double
  // and fills offsets 40 to 47. Offsets that are never put stay 0.
  auto put = [&d](std::size_t at, auto value) { std::memcpy(d.data() + at, &value, sizeof value); };
  put(0, static_cast<SInt32>(d.size()));
  put(4, version == 2 ? FOUR_CHAR_CODE("lpcm") : FOUR_CHAR_CODE("twos"));
  put(16, static_cast<SInt16>(version));
  if (version == 2) {
    put(24, SInt16(3));
    put(26, SInt16(16));
    put(28, SInt16(-2));
    put(32, UInt32(0x00010000));
    put(36, UInt32(72));
    put(40, 8000.0);
    put(48, UInt32(1));
    put(52, UInt32(0x7F000000));
    put(56, UInt32(16));
    put(60, UInt32(6));  // signed, big-endian
    put(64, UInt32(2));
    put(68, UInt32(1));
  } else {
    put(24, SInt16(1));
    put(26, SInt16(16));
    // The rate 8000 as 16.16 fixed point; version 2 stores the same rate as a double at offset 40.
    put(32, UInt32(8000u << 16));
  }
  Handle h = nullptr;
  PtrToHand(d.data(), &h, static_cast<long>(d.size()));
  return h;
}

struct Frame {
  TimeValue64 duration;
  TimeValue64 offset;
  MediaSampleFlags flags;
};

// Adds one sample per frame, with filler instead of encoded video. Sizes cycle through 12 to 16
// bytes, so frame 4 is 16 bytes of value 4 and frame 5 is 12 bytes of value 5; the sample sizes
// therefore differ within a movie.
void AddFrames(Media media, const std::vector<Frame>& frames, Handle description) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<UInt8> data(12 + i % 5, static_cast<UInt8>(i));
    AddMediaSample2(media, data.data(), data.size(), frames[i].duration, frames[i].offset,
                    reinterpret_cast<SampleDescriptionHandle>(description), 1, frames[i].flags, nullptr);
  }
}

const MediaSampleFlags kP = mediaSampleNotSync;
const MediaSampleFlags kB = mediaSampleNotSync | mediaSampleDroppable;

// Records one movie in memory around a video track with 1000 units per second. fill runs while the
// media is open for edits and may add samples, insert its own track segments or add further
// tracks, which it must insert itself.
std::vector<UInt8> Record(const std::function<void(Movie, Media)>& fill) {
  MemoryByteStream file;
  DataHandler dh = nullptr;
  Movie movie = nullptr;
  CreateMovieStorageOnStream(std::make_unique<BorrowedStream>(file), nullptr, &dh, &movie);
  Track track = NewMovieTrack(movie, FixRatio(16, 1), FixRatio(16, 1), 0);
  Media media = NewTrackMedia(track, VideoMediaType, 1000, nullptr, 0);
  BeginMediaEdits(media);
  fill(movie, media);
  EndMediaEdits(media);
  // Display offsets can push the last shown frame past the decode end. The reordered frames decode
  // until 6 x 40 = 240, but the fifth is shown from 160 + 120 = 280.
  ExtendMediaDecodeDurationToDisplayEndTime(media, nullptr);
  // A duration of 0 means fill inserted no segment, so the whole media is inserted once at normal
  // rate; otherwise the edits made by fill stay as they are.
  if (GetTrackDuration(track) == 0) {
    InsertMediaIntoTrack(track, 0, 0, static_cast<TimeValue>(GetMediaDisplayDuration(media)), fixed1);
  }
  // The movie header has to be added before the storage closes, and only then does file hold the
  // complete movie.
  AddMovieToStorage(movie, dh);
  CloseMovieStorage(dh);
  DisposeMovie(movie);
  return file.bytes();
}

// Rewrites the handler and data reference of every track into their ISO forms.
std::vector<UInt8> IsoForms(std::vector<UInt8> bytes) {
  MemoryByteStream stream(bytes);
  std::vector<AtomNode> atoms;
  ReadAtomTree(stream, 0, bytes.size(), &atoms);
  std::function<void(const std::vector<AtomNode>&)> walk = [&](const std::vector<AtomNode>& level) {
    for (const AtomNode& a : level) {
      // Payload offset 4 follows the version and flags. Only media handlers are changed; an hdlr
      // atom with another type there keeps it.
      if (a.type == FOUR_CHAR_CODE("hdlr") && LoadU32(bytes.data() + a.payloadOffset() + 4) == FOUR_CHAR_CODE("mhlr")) {
        StoreU32(bytes.data() + a.payloadOffset() + 4, 0);
      }
      // Offset 12 skips version and flags, entry count and entry size, so this renames the first
      // entry only. As every rewrite replaces 4 bytes with 4, atom sizes and sample offsets stay
      // valid.
      if (a.type == FOUR_CHAR_CODE("dref")) StoreU32(bytes.data() + a.payloadOffset() + 12, FOUR_CHAR_CODE("url "));
      walk(a.children);
    }
  };
  walk(atoms);
  // Relies on the file starting with an atom whose payload begins with the major brand, after 4
  // bytes of size and 4 of type.
  StoreU32(bytes.data() + 8, FOUR_CHAR_CODE("isom"));
  return bytes;
}

// Saves a seed that our reader reads back whole: a seed that fails says the writer broke.
bool Save(const std::string& folder, const char* name, const std::vector<UInt8>& bytes) {
  MemoryByteStream check(bytes);
  MovieInfo movie;
  OSErr err = ReadMovie(check, &movie);
  // Record creates the video track first, so tracks[0] is the video; later tracks are not checked
  // for samples.
  if (err != noErr || movie.tracks.empty() || movie.tracks[0].samples.empty()) {
    std::fprintf(stderr, "%s: not a complete movie (%s)\n", name, GetStatusName(err));
    return false;
  }
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %zu bytes\n", name, bytes.size());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  Handle avc = ImageDescriptionWith(100);
  Handle avcMain = ImageDescriptionWith(77);
  const std::vector<Frame> cfr = {{40, 0, 0}, {40, 0, kP}, {40, 0, kP}, {40, 0, 0}, {40, 0, kP}};
  // Decoded at 0, 40, 80, 120, 160 and 200, these frames are shown at 40, 160, 80, 120, 280 and
  // 200, so decode and display order differ.
  const std::vector<Frame> reordered = {{40, 40, 0}, {40, 120, kP}, {40, 0, kB}, {40, 0, kB}, {40, 120, kP}, {40, 0, kB}};
  const std::vector<Frame> vfr = {{33, 0, 0}, {34, 0, kP}, {100, 0, kP}, {17, 0, kP}, {250, 0, kP}};
  bool ok = true;
  // The &= operator does not short-circuit, so a failed seed does not stop the later ones from
  // being written, yet still makes the exit code 1.
  ok &= Save(folder, "constant_rate.mov", Record([&](Movie, Media m) { AddFrames(m, cfr, avc); }));
  ok &= Save(folder, "b_frames.mov", Record([&](Movie, Media m) { AddFrames(m, reordered, avc); }));
  ok &= Save(folder, "variable_rate.mov", Record([&](Movie, Media m) { AddFrames(m, vfr, avc); }));
  ok &= Save(folder, "two_descriptions.mov", Record([&](Movie, Media m) {
               AddFrames(m, cfr, avc);
               AddFrames(m, cfr, avcMain);
             }));
  ok &= Save(folder, "edits.mov", Record([&](Movie, Media m) {
               AddFrames(m, cfr, avc);
               Track t = GetMediaTrack(m);
               // Starting at 100 leaves an empty stretch at the front of the track. The second
               // insert takes media from 40 to 120 at double rate, so it plays in half its normal
               // time.
               InsertMediaIntoTrack(t, 100, 0, 200, fixed1);
               InsertMediaIntoTrack(t, 150, 40, 80, 2 * fixed1);
             }));
  for (int version : {0, 2}) {
    ok &= Save(folder, version == 0 ? "with_sound_v0.mov" : "with_sound_v2.mov", Record([&](Movie movie, Media m) {
                 AddFrames(m, cfr, avc);
                 Track sound = NewMovieTrack(movie, 0, 0, 0x100);
                 Media media = NewTrackMedia(sound, SoundMediaType, 8000, nullptr, 0);
                 Handle desc = SoundDescription(version);
                 // 160 mono frames of 2 bytes, which is 20 ms at 8000 per second.
                 std::vector<UInt8> pcm(2 * 160);
                 AddMediaSample2(media, pcm.data(), pcm.size(), 1, 0, reinterpret_cast<SampleDescriptionHandle>(desc), 160,
                                 0, nullptr);
                 // Adding video between the two sound runs makes the samples of both tracks
                 // alternate in the file instead of lying in one block each.
                 AddFrames(m, cfr, avc);
                 AddMediaSample2(media, pcm.data(), pcm.size(), 1, 0, reinterpret_cast<SampleDescriptionHandle>(desc), 160,
                                 0, nullptr);
                 // Record inserts only the video media, so the sound is inserted here: 2 runs of
                 // 160 samples with duration 1 make 320.
                 InsertMediaIntoTrack(sound, 0, 0, 320, fixed1);
                 DisposeHandle(desc);
               }));
  }
  ok &= Save(folder, "iso_forms.mp4", IsoForms(Record([&](Movie, Media m) { AddFrames(m, reordered, avc); })));
  DisposeHandle(avc);
  DisposeHandle(avcMain);
  return ok ? 0 : 1;
}
