// The top level of a movie file: the atoms in file order (with the end of a cut recording),
// 'ftyp', 'mvhd' and the user data texts; the tracks and fragments are read by the other
// parts named in MovieReaderParts.h.
#include "MovieReader.h"

#include <algorithm>
#include <limits>
#include <string>

#include "MovieReaderParts.h"

namespace quorvel::movie {
namespace {

OSErr ParseFileType(const Reader& r, const AtomNode& ftyp, MovieInfo* movie) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(&ftyp, &bytes); err != noErr) return err;
  Cursor c(bytes);
  movie->majorBrand = c.U32();
  c.U32();  // minor version
  while (c.ok() && c.left() >= 4) movie->compatibleBrands.push_back(c.U32());
  return c.ok() ? OSErr(noErr) : OSErr(badPublicMovieAtom);
}

OSErr ParseMovieHeader(const Reader& r, const AtomNode* mvhd, MovieInfo* movie) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(mvhd, &bytes); err != noErr) return err;
  Cursor c(bytes);
  UInt8 version = c.Version();
  if (version > 1) return badPublicMovieAtom;
  c.Skip(version == 1 ? 16 : 8);
  movie->timeScale = c.U32();
  movie->duration = version == 1 ? c.U64() : c.U32();
  c.Skip(4 + 2 + 10 + 36 + 24);
  movie->nextTrackId = c.U32();
  if (!c.ok() || movie->timeScale == 0) return badPublicMovieAtom;
  return noErr;
}

}  // namespace

SInt64 FirstDisplayTime(const TrackInfo& track) {
  if (track.table.count() == 0) return 0;
  SInt64 first = std::numeric_limits<SInt64>::max();
  SampleTable::Cursor cursor(track.table);
  SampleRef s;
  while (cursor.Next(&s)) first = std::min(first, static_cast<SInt64>(s.decodeTime) + s.displayOffset);
  return first;
}

std::vector<SampleInfo> ExpandSamples(const TrackInfo& track) {
  std::vector<SampleInfo> samples;
  samples.reserve(track.table.count());
  SampleTable::Cursor cursor(track.table);
  SampleRef s;
  while (cursor.Next(&s)) {
    SampleInfo info;
    info.offset = s.offset;
    info.decodeTime = s.decodeTime;
    info.size = s.size;
    info.duration = s.duration;
    info.compositionOffset = s.displayOffset;
    info.descriptionIndex = s.descriptionIndex;
    info.sync = s.sync;
    samples.push_back(info);
  }
  return samples;
}

namespace {

// The text items of the movie's user data; a record that does not fit its item ends the item.
void ParseUserDataTexts(const Reader& r, const AtomNode& udta, MovieInfo* movie) {
  constexpr UInt64 kMaxItem = 0x10000;
  for (const AtomNode& item : udta.children) {
    if ((item.type >> 24) != 0xA9 || item.payloadSize() > kMaxItem) continue;
    std::vector<UInt8> bytes;
    if (r.Load(&item, &bytes) != noErr) continue;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
      const std::size_t length = LoadU16(bytes.data() + at);
      if (bytes.size() - at - 4 < length) break;
      movie->userData.push_back({item.type, LoadU16(bytes.data() + at + 2),
                                 std::string(reinterpret_cast<const char*>(bytes.data() + at + 4), length)});
      at += 4 + length;
    }
  }
}

bool KnownTopLevelType(OSType type) {
  switch (type) {
    case FOUR_CHAR_CODE("ftyp"):
    case FOUR_CHAR_CODE("styp"):
    case FOUR_CHAR_CODE("wide"):
    case FOUR_CHAR_CODE("free"):
    case FOUR_CHAR_CODE("skip"):
    case FOUR_CHAR_CODE("junk"):
    case FOUR_CHAR_CODE("pnot"):
    case FOUR_CHAR_CODE("mdat"):
    case FOUR_CHAR_CODE("moov"):
    case FOUR_CHAR_CODE("moof"):
    case FOUR_CHAR_CODE("mfra"):
    case FOUR_CHAR_CODE("sidx"):
    case FOUR_CHAR_CODE("ssix"):
    case FOUR_CHAR_CODE("prft"):
    case FOUR_CHAR_CODE("emsg"):
    case FOUR_CHAR_CODE("meta"):
    case FOUR_CHAR_CODE("uuid"):
    case FOUR_CHAR_CODE("pdin"):
      return true;
    default:
      return false;
  }
}

// Whether a whole movie fragment ('moof' with its 'mfhd', inside the stream) starts at or
// after from.
bool WholeFragmentAfter(ByteStream& stream, UInt64 from, UInt64 size) {
  std::vector<UInt8> block(std::size_t(1) << 20);
  for (UInt64 start = from; start + 8 <= size;) {
    const auto n = static_cast<std::size_t>(std::min<UInt64>(block.size(), size - start));
    if (stream.Seek(start) != noErr || stream.Read(block.data(), n) != noErr) return false;
    for (std::size_t i = 4; i + 4 <= n; ++i) {
      if (LoadU32(block.data() + i) != FOUR_CHAR_CODE("moof")) continue;
      AtomNode header;
      std::vector<AtomNode> tree;
      if (ReadAtomHeader(stream, start + i - 4, size, true, &header) == noErr &&
          ReadAtomTree(stream, start + i - 4, start + i - 4 + header.size, &tree) == noErr && tree.size() == 1 &&
          tree[0].Child(FOUR_CHAR_CODE("mfhd")) != nullptr) {
        return true;
      }
    }
    if (n < block.size()) break;
    start += n - 8;
  }
  return false;
}

}  // namespace

OSErr ReadMovie(ByteStream& stream, MovieInfo* movie, bool expandSamples) {
  *movie = MovieInfo();
  UInt64 size = 0;
  if (OSErr err = stream.GetSize(&size); err != noErr) return err;
  // The top level atom by atom: once a 'moov' that announces fragments has been read, an
  // atom that ends past the stream or is broken inside is the end of a cut recording, and
  // everything from it on is ignored.
  bool fragmented = false;
  for (UInt64 at = 0; at < size;) {
    AtomNode header;
    OSErr err = ReadAtomHeader(stream, at, size, true, &header);
    if (err == noErr) {
      std::vector<AtomNode> one;
      err = ReadAtomTree(stream, at, at + header.size, &one);
      if (err == noErr || !fragmented) {
        for (AtomNode& atom : one) movie->atoms.push_back(std::move(atom));
      }
    }
    if (err != noErr) {
      // A broken atom is the cut end of a recording only when no whole fragment follows it;
      // one that does is damage in the middle, and reading on without the fragments between
      // would lose their samples unseen.
      if (fragmented && err == badPublicMovieAtom && !WholeFragmentAfter(stream, at + 8, size)) break;
      return err;
    }
    const AtomNode& atom = movie->atoms.back();
    // Between the fragments of a recording, an atom of no known kind is a damaged fragment.
    if (fragmented && !KnownTopLevelType(atom.type) && WholeFragmentAfter(stream, at + header.size, size)) {
      return badPublicMovieAtom;
    }
    if (atom.type == FOUR_CHAR_CODE("moov") && atom.Child(FOUR_CHAR_CODE("mvex"))) fragmented = true;
    at += header.size;
  }
  Reader r{stream, size};

  const AtomNode* moov = nullptr;
  for (const AtomNode& atom : movie->atoms) {
    if (atom.type == FOUR_CHAR_CODE("ftyp") && movie->majorBrand == 0) {
      if (OSErr err = ParseFileType(r, atom, movie); err != noErr) return err;
    }
    if (atom.type == FOUR_CHAR_CODE("moov") && !moov) moov = &atom;
  }
  if (!moov) return noMovieFound;
  if (OSErr err = ParseMovieHeader(r, moov->Child(FOUR_CHAR_CODE("mvhd")), movie); err != noErr) return err;
  for (const AtomNode& child : moov->children) {
    if (child.type != FOUR_CHAR_CODE("trak")) continue;
    movie->tracks.emplace_back();
    TrackInfo& track = movie->tracks.back();
    if (OSErr err = ParseTrack(r, child, &track); err != noErr) return err;
  }
  if (OSErr err = ReadFragments(r, *moov, movie->atoms, movie); err != noErr) return err;
  for (TrackInfo& track : movie->tracks) {
    if (OSErr err = CheckEdits(track); err != noErr) return err;
    if (expandSamples) track.samples = ExpandSamples(track);
  }
  if (const AtomNode* udta = moov->Child(FOUR_CHAR_CODE("udta"))) ParseUserDataTexts(r, *udta, movie);
  return noErr;
}

}  // namespace quorvel::movie
