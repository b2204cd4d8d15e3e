// The 'moov' atom of a recorded movie, built in memory once the sample data is complete.
#include <limits>

#include "MovieModel.h"
#include "platform/AtomBuilder.h"

namespace quorvel::movie {
namespace {

constexpr UInt32 kU32Max = std::numeric_limits<UInt32>::max();
constexpr UInt16 kLanguageUndetermined = 0x55C4;  // 'und', packed ISO 639-2/T

void Matrix(core::AtomBuilder& b) {
  const UInt32 identity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (UInt32 v : identity) b.U32(v);
}

// Version 1 headers carry 64-bit times and durations; version 0 is written whenever they fit.
void Times(core::AtomBuilder& b, bool wide, UInt64 creation) {
  if (wide) {
    b.U64(creation);
    b.U64(creation);
  } else {
    b.U32(static_cast<UInt32>(creation));
    b.U32(static_cast<UInt32>(creation));
  }
}

void Duration(core::AtomBuilder& b, bool wide, UInt64 duration) {
  if (wide) {
    b.U64(duration);
  } else {
    b.U32(static_cast<UInt32>(duration));
  }
}

void MovieHeader(core::AtomBuilder& b, const MovieRecord& movie) {
  UInt64 duration = movie.Duration();
  bool wide = duration > kU32Max || movie.creationTime > kU32Max;
  UInt32 nextTrackId = 1;
  for (const auto& track : movie.tracks) nextTrackId = std::max(nextTrackId, track->trackId + 1);
  b.BeginFull(FOUR_CHAR_CODE("mvhd"), wide ? 1 : 0, 0);
  Times(b, wide, movie.creationTime);
  b.U32(static_cast<UInt32>(movie.timeScale));
  Duration(b, wide, duration);
  b.U32(0x00010000);  // preferred rate 1.0
  b.U16(0x0100);      // preferred volume 1.0
  b.Zeros(10);
  Matrix(b);
  b.Zeros(24);  // preview, poster, selection and current times
  b.U32(nextTrackId);
  b.End();
}

void TrackHeader(core::AtomBuilder& b, const TrackRecord& track, UInt64 creation) {
  UInt64 duration = track.Duration();
  bool wide = duration > kU32Max || creation > kU32Max;
  b.BeginFull(FOUR_CHAR_CODE("tkhd"), wide ? 1 : 0, 0x3);  // enabled, in movie
  Times(b, wide, creation);
  b.U32(track.trackId);
  b.U32(0);
  Duration(b, wide, duration);
  b.Zeros(8);
  b.U16(0);  // layer
  b.U16(0);  // alternate group: none, so every sound track plays beside the video
  b.U16(static_cast<UInt16>(track.volume));
  b.U16(0);
  Matrix(b);
  b.U32(static_cast<UInt32>(track.width));
  b.U32(static_cast<UInt32>(track.height));
  b.End();
}

void EditList(core::AtomBuilder& b, const TrackRecord& track) {
  if (track.edits.empty()) return;
  bool wide = false;
  for (const Edit& e : track.edits) {
    if (e.trackDuration > kU32Max || e.mediaTime > std::numeric_limits<SInt32>::max()) wide = true;
  }
  b.Begin(FOUR_CHAR_CODE("edts"));
  b.BeginFull(FOUR_CHAR_CODE("elst"), wide ? 1 : 0, 0);
  b.U32(static_cast<UInt32>(track.edits.size()));
  for (const Edit& e : track.edits) {
    Duration(b, wide, e.trackDuration);
    if (wide) {
      b.U64(static_cast<UInt64>(e.mediaTime));
    } else {
      b.U32(static_cast<UInt32>(static_cast<SInt32>(e.mediaTime)));
    }
    b.U32(static_cast<UInt32>(e.rate));
  }
  b.End();
  b.End();
}

void Handler(core::AtomBuilder& b, OSType componentType, OSType subtype) {
  b.BeginFull(FOUR_CHAR_CODE("hdlr"), 0, 0);
  b.U32(componentType);
  b.U32(subtype);
  b.Zeros(12);  // manufacturer, flags, flags mask
  b.U8(0);      // empty name: a zero length byte reads the same as counted or C string
  b.End();
}

void RunTable(core::AtomBuilder& b, OSType type, const std::vector<SampleRun>& runs) {
  b.BeginFull(type, 0, 0);
  b.U32(static_cast<UInt32>(runs.size()));
  for (const SampleRun& run : runs) {
    b.U32(run.count);
    b.U32(run.value);
  }
  b.End();
}

// AAC packets need the packet before them decoded first: every packet is in one 'roll'
// group of distance -1, so that a player that starts inside the media (after the encoder's
// priming, where the edit begins) decodes one packet before it.
void RollGroup(core::AtomBuilder& b, const MediaRecord& media) {
  if (media.mediaType != SoundMediaType || media.samples.count() == 0 || media.descriptions.empty()) return;
  for (const auto& entry : media.descriptions) {
    if (entry.size() < 8 || LoadU32(entry.data() + 4) != FOUR_CHAR_CODE("mp4a")) return;
  }
  b.BeginFull(FOUR_CHAR_CODE("sgpd"), 1, 0);
  b.U32(FOUR_CHAR_CODE("roll"));
  b.U32(2);  // default description length
  b.U32(1);
  b.U16(static_cast<UInt16>(-1));
  b.End();
  b.BeginFull(FOUR_CHAR_CODE("sbgp"), 0, 0);
  b.U32(FOUR_CHAR_CODE("roll"));
  b.U32(1);
  b.U32(media.samples.count());
  b.U32(1);
  b.End();
}

void UserDataAtom(core::AtomBuilder& b, const MovieRecord& movie) {
  if (movie.userData.empty()) return;
  b.Begin(FOUR_CHAR_CODE("udta"));
  for (const UserDataItem& item : movie.userData) {
    b.Begin(item.type);
    for (const UserDataText& t : item.texts) {
      b.U16(static_cast<UInt16>(t.text.size()));
      b.U16(t.language);
      b.Bytes(reinterpret_cast<const UInt8*>(t.text.data()), t.text.size());
    }
    b.End();
  }
  b.End();
}

OSErr SampleTableAtoms(core::AtomBuilder& b, const MediaRecord& media) {
  const SampleTable& t = media.samples;
  b.Begin(FOUR_CHAR_CODE("stbl"));

  b.BeginFull(FOUR_CHAR_CODE("stsd"), 0, 0);
  b.U32(static_cast<UInt32>(media.descriptions.size()));
  for (const auto& entry : media.descriptions) b.Bytes(entry.data(), entry.size());
  b.End();

  RunTable(b, FOUR_CHAR_CODE("stts"), t.durations());
  // Display offsets are never negative here, so version 0 reads the same in every player.
  if (t.anyDisplayOffset()) RunTable(b, FOUR_CHAR_CODE("ctts"), t.displayOffsets());

  if (!t.allSync()) {
    b.BeginFull(FOUR_CHAR_CODE("stss"), 0, 0);
    b.U32(static_cast<UInt32>(t.syncSamples().size()));
    for (UInt32 number : t.syncSamples()) b.U32(number);
    b.End();
  }
  if (!t.dependencies().empty()) {
    b.BeginFull(FOUR_CHAR_CODE("sdtp"), 0, 0);
    b.Bytes(t.dependencies().data(), t.dependencies().size());
    b.End();
  }

  // One 'stsc' entry per change of samples per chunk or of description.
  std::vector<UInt32> stsc;
  const auto& chunks = t.chunks();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i == 0 || chunks[i].sampleCount != chunks[i - 1].sampleCount ||
        chunks[i].descriptionIndex != chunks[i - 1].descriptionIndex) {
      stsc.insert(stsc.end(), {static_cast<UInt32>(i + 1), chunks[i].sampleCount, chunks[i].descriptionIndex});
    }
  }
  b.BeginFull(FOUR_CHAR_CODE("stsc"), 0, 0);
  b.U32(static_cast<UInt32>(stsc.size() / 3));
  for (UInt32 v : stsc) b.U32(v);
  b.End();

  b.BeginFull(FOUR_CHAR_CODE("stsz"), 0, 0);
  b.U32(t.allSameSize() ? t.constantSize() : 0);
  b.U32(t.count());
  if (!t.allSameSize()) {
    for (UInt32 i = 0; i < t.count(); ++i) b.U32(t.SizeOf(i));
  }
  b.End();

  // Chunk offsets are absolute; 32 bits suffice until the track's data passes 4 GiB.
  bool wideOffsets = !chunks.empty() && chunks.back().offset > kU32Max;
  b.BeginFull(wideOffsets ? FOUR_CHAR_CODE("co64") : FOUR_CHAR_CODE("stco"), 0, 0);
  b.U32(static_cast<UInt32>(chunks.size()));
  for (const Chunk& c : chunks) {
    if (wideOffsets) {
      b.U64(c.offset);
    } else {
      b.U32(static_cast<UInt32>(c.offset));
    }
  }
  b.End();

  RollGroup(b, media);
  b.End();
  return noErr;
}

OSErr TrackAtom(core::AtomBuilder& b, const TrackRecord& track, UInt64 creation) {
  const MediaRecord& media = *track.media;
  const bool video = media.mediaType == VideoMediaType;
  b.Begin(FOUR_CHAR_CODE("trak"));
  TrackHeader(b, track, creation);
  EditList(b, track);

  b.Begin(FOUR_CHAR_CODE("mdia"));
  UInt64 duration = media.samples.decodeDuration();
  bool wide = duration > kU32Max || creation > kU32Max;
  b.BeginFull(FOUR_CHAR_CODE("mdhd"), wide ? 1 : 0, 0);
  Times(b, wide, creation);
  b.U32(static_cast<UInt32>(media.timeScale));
  Duration(b, wide, duration);
  b.U16(kLanguageUndetermined);
  b.U16(0);  // quality
  b.End();
  Handler(b, FOUR_CHAR_CODE("mhlr"), media.mediaType);

  b.Begin(FOUR_CHAR_CODE("minf"));
  if (video) {
    b.BeginFull(FOUR_CHAR_CODE("vmhd"), 0, 1);
    b.U16(0x0040);  // dither copy
    b.U16(0x8000);
    b.U16(0x8000);
    b.U16(0x8000);
    b.End();
  } else if (media.mediaType == SoundMediaType) {
    b.BeginFull(FOUR_CHAR_CODE("smhd"), 0, 0);
    b.U16(0);  // balance: centre
    b.U16(0);
    b.End();
  } else {
    // Media of other kinds (text, time code) read from another file keep their data; the
    // null media header is the neutral one every reader knows.
    b.BeginFull(FOUR_CHAR_CODE("nmhd"), 0, 0);
    b.End();
  }
  Handler(b, FOUR_CHAR_CODE("dhlr"), AliasDataHandlerSubType);
  b.Begin(FOUR_CHAR_CODE("dinf"));
  b.BeginFull(FOUR_CHAR_CODE("dref"), 0, 0);
  b.U32(1);
  b.BeginFull(AliasDataHandlerSubType, 0, 1);  // flag 1: the data is in this file
  b.End();
  b.End();
  b.End();
  if (OSErr err = SampleTableAtoms(b, media); err != noErr) return err;
  b.End();  // minf
  b.End();  // mdia
  b.End();  // trak
  return noErr;
}

}  // namespace

OSErr BuildMovieAtom(const MovieRecord& movie, std::vector<UInt8>* moov) {
  core::AtomBuilder b;
  b.Begin(FOUR_CHAR_CODE("moov"));
  MovieHeader(b, movie);
  for (const auto& track : movie.tracks) {
    // A track that never got a media has nothing a player could show.
    if (!track->media) continue;
    if (OSErr err = TrackAtom(b, *track, movie.creationTime); err != noErr) return err;
  }
  UserDataAtom(b, movie);
  b.End();
  if (!b.ok()) return cantPutPublicMovieAtom;
  *moov = b.bytes();
  return noErr;
}

}  // namespace quorvel::movie
