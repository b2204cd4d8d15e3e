// A track: 'tkhd', 'mdhd', 'hdlr', 'elst' and 'dref', and the walk through 'trak'.
#include "MovieReaderParts.h"

namespace quorvel::movie {
namespace {

// Version 1 widens the times and the duration to 64 bits; the other fields keep their size.
OSErr ParseTrackHeader(const Reader& r, const AtomNode* tkhd, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(tkhd, &bytes); err != noErr) return err;
  Cursor c(bytes);
  UInt8 version = c.Version(&track->flags);
  if (version > 1) return badPublicMovieAtom;
  // Passes over the creation and modification times, two of 8 bytes or two of 4.
  c.Skip(version == 1 ? 16 : 8);
  track->trackId = c.U32();
  c.Skip(4);
  track->duration = version == 1 ? c.U64() : c.U32();
  c.Skip(8 + 2 + 2);
  track->volume = static_cast<SInt16>(c.U16());
  c.Skip(2 + 36);
  track->width = static_cast<Fixed>(c.U32());
  track->height = static_cast<Fixed>(c.U32());
  // One check is enough: once a read runs past the end, the cursor stays failed and returns zeros.
  return c.ok() ? OSErr(noErr) : OSErr(badPublicMovieAtom);
}

OSErr ParseEditList(const Reader& r, const AtomNode& elst, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(&elst, &bytes); err != noErr) return err;
  Cursor c(bytes);
  UInt8 version = c.Version();
  UInt32 count = c.U32();
  // An entry is two times and a 4-byte rate: 8 + 8 + 4 = 20 bytes in version 1, 4 + 4 + 4 = 12 in
  // version 0.
  if (version > 1 || !c.Fits(count, version == 1 ? 20 : 12)) return badEditList;
  track->edits.reserve(count);
  for (UInt32 i = 0; i < count; ++i) {
    EditInfo e;
    e.trackDuration = version == 1 ? c.U64() : c.U32();
    // The 32-bit form must pass through SInt32 to be sign-extended: 0xFFFFFFFF has to become -1,
    // not 4294967295.
    e.mediaTime = version == 1 ? static_cast<SInt64>(c.U64()) : static_cast<SInt32>(c.U32());
    e.rate = static_cast<Fixed>(c.U32());
    // The only negative time accepted is -1, which marks an empty edit that plays no media.
    if (e.mediaTime < -1) return badEditList;
    track->edits.push_back(e);
  }
  return noErr;
}

OSErr ParseMediaHeader(const Reader& r, const AtomNode* mdhd, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(mdhd, &bytes); err != noErr) return err;
  Cursor c(bytes);
  UInt8 version = c.Version();
  if (version > 1) return badPublicMovieAtom;
  c.Skip(version == 1 ? 16 : 8);
  track->mediaTimeScale = c.U32();
  track->mediaDuration = version == 1 ? c.U64() : c.U32();
  track->language = c.U16();
  // A time scale of zero is refused because media times are counted in units of one second divided
  // by it.
  if (!c.ok() || track->mediaTimeScale == 0) return badPublicMovieAtom;
  return noErr;
}

OSErr ParseHandler(const Reader& r, const AtomNode* hdlr, OSType* component, OSType* subtype) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(hdlr, &bytes); err != noErr) return err;
  Cursor c(bytes);
  c.Version();
  *component = c.U32();
  *subtype = c.U32();
  return c.ok() ? OSErr(noErr) : OSErr(badPublicMovieAtom);
}

// Data references: the track is self-contained when every entry has flag 1.
OSErr ParseDataReferences(const Reader& r, const AtomNode& dref, TrackInfo* track) {
  std::vector<UInt8> bytes;
  if (OSErr err = r.Load(&dref, &bytes); err != noErr) return err;
  Cursor c(bytes);
  c.Version();
  UInt32 count = c.U32();
  // An entry takes at least 12 bytes: its size, its type, and its version with flags.
  if (!c.Fits(count, 12)) return badPublicMovieAtom;
  for (UInt32 i = 0; i < count; ++i) {
    std::size_t start = c.position();
    UInt32 size = c.U32();
    c.U32();  // type: 'alis' or 'url '
    UInt32 flags = 0;
    c.Version(&flags);
    // The 12 bytes are already read, so only size - 12 must still fit; testing size < 12 first
    // keeps that subtraction from wrapping.
    if (!c.ok() || size < 12 || size - 12 > c.left()) return badPublicMovieAtom;
    // The flag is only ever cleared here, so one external entry decides for the whole track, and
    // an empty list leaves it as it was.
    if ((flags & 1) == 0) track->selfContained = false;
    // Steps over the entry's body to the next entry: a size of 28 skips 16 more bytes.
    c.Skip(start + size - c.position());
  }
  return noErr;
}

}  // namespace

// The order matters: the handler gives the media type that the sample descriptions depend on, and
// the data references settle selfContained before ParseSampleTable checks chunk positions. Edits
// and data references may be absent; a missing 'tkhd', 'mdhd' or 'hdlr' fails in Load.
OSErr ParseTrack(const Reader& r, const AtomNode& trak, TrackInfo* track) {
  if (OSErr err = ParseTrackHeader(r, trak.Child(FOUR_CHAR_CODE("tkhd")), track); err != noErr) return err;
  const AtomNode* mdia = trak.Child(FOUR_CHAR_CODE("mdia"));
  if (!mdia) return badPublicMovieAtom;
  if (OSErr err = ParseMediaHeader(r, mdia->Child(FOUR_CHAR_CODE("mdhd")), track); err != noErr) return err;
  if (OSErr err = ParseHandler(r, mdia->Child(FOUR_CHAR_CODE("hdlr")), &track->handlerComponent, &track->mediaType);
      err != noErr) {
    return err;
  }
  if (const AtomNode* edts = trak.Child(FOUR_CHAR_CODE("edts"))) {
    if (const AtomNode* elst = edts->Child(FOUR_CHAR_CODE("elst"))) {
      if (OSErr err = ParseEditList(r, *elst, track); err != noErr) return err;
    }
  }
  const AtomNode* minf = mdia->Child(FOUR_CHAR_CODE("minf"));
  if (!minf) return badPublicMovieAtom;
  if (const AtomNode* dinf = minf->Child(FOUR_CHAR_CODE("dinf"))) {
    if (const AtomNode* dref = dinf->Child(FOUR_CHAR_CODE("dref"))) {
      if (OSErr err = ParseDataReferences(r, *dref, track); err != noErr) return err;
    }
  }
  const AtomNode* stbl = minf->Child(FOUR_CHAR_CODE("stbl"));
  if (!stbl) return badPublicMovieAtom;
  return ParseSampleTable(r, *stbl, track);
}

OSErr CheckEdits(const TrackInfo& track) {
  for (const EditInfo& e : track.edits) {
    // Empty edits are passed over whatever their rate, and the cast sees no negative time. With a
    // media duration of 6000, a start at 6000 passes and 6001 is refused.
    if (e.mediaTime >= 0 && (e.rate <= 0 || UInt64(e.mediaTime) > track.mediaDuration)) return badEditList;
  }
  return noErr;
}

}  // namespace quorvel::movie
