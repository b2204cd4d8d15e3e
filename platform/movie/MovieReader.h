// Reads QuickTime and ISO movie files (ours and other writers'): the movie header, tracks,
// edits, sample descriptions and the sample tables.
//
// Guards, on top of the atom factory's: every count is checked against its atom's payload
// before anything is allocated; a constant sample size times the sample count must fit the
// stream (and costs no memory per sample); time scale 0 is refused; the sample-to-chunk table must start at chunk 1,
// rise strictly, stay within the chunk count and name existing descriptions; time-to-sample and composition tables must
// cover every sample; sync samples rise strictly within the count; each sample of a self-contained track lies inside
// the stream; edits use a positive rate and a media time inside the media. Results: noErr, noMovieFound (no 'moov'),
// badPublicMovieAtom (structure), invalidSampleTable (tables), badEditList, badImageDescription (a video description or
// its 'avcC'), or the stream's error.
#pragma once

#include <string>
#include <vector>

#include "AtomFactory.h"
#include "ByteStream.h"
#include "SampleTable.h"

namespace quorvel::movie {

struct ExtensionAtom {
  OSType type = 0;
  std::vector<UInt8> payload;
};

// AVCDecoderConfigurationRecord.
struct AvcConfig {
  UInt8 profile = 0;
  UInt8 compatibility = 0;
  UInt8 level = 0;
  UInt8 nalLengthSize = 0;
  std::vector<std::vector<UInt8>> sps;
  std::vector<std::vector<UInt8>> pps;
};

struct SampleDescriptionInfo {
  OSType format = 0;
  UInt16 dataRefIndex = 0;
  std::vector<UInt8> entry;  // the whole entry as stored
  // Video.
  UInt16 width = 0;
  UInt16 height = 0;
  UInt16 depth = 0;
  SInt16 colorTableId = 0;
  std::string compressorName;
  // Sound.
  UInt16 soundVersion = 0;
  UInt32 channels = 0;
  UInt16 sampleSize = 0;
  double sampleRate = 0;
  std::vector<ExtensionAtom> extensions;
  bool hasAvcConfig = false;
  AvcConfig avc;
};

struct SampleInfo {
  UInt64 offset = 0;
  UInt64 decodeTime = 0;
  UInt32 size = 0;
  UInt32 duration = 0;
  SInt32 compositionOffset = 0;
  UInt32 descriptionIndex = 0;  // 1-based
  bool sync = true;
};

struct EditInfo {
  UInt64 trackDuration = 0;  // movie units
  SInt64 mediaTime = 0;      // media units; -1 for an empty edit
  Fixed rate = 0;
};

struct TrackInfo {
  UInt32 trackId = 0;
  UInt32 flags = 0;
  UInt64 duration = 0;
  Fixed width = 0;
  Fixed height = 0;
  SInt16 volume = 0;
  std::vector<EditInfo> edits;
  OSType mediaType = 0;         // from the handler directly under 'mdia'
  OSType handlerComponent = 0;  // 'mhlr', or 0 in the ISO form
  UInt32 mediaTimeScale = 0;
  UInt64 mediaDuration = 0;
  UInt16 language = 0;
  bool selfContained = true;  // every data reference is the movie file itself
  std::vector<SampleDescriptionInfo> descriptions;
  SampleTable table;                // the sample tables, as compact as in the file
  std::vector<SampleInfo> samples;  // one record per sample, only when asked for
  bool hasCompositionOffsets = false;
  UInt8 compositionOffsetVersion = 0;
  bool hasSyncTable = false;
  std::vector<UInt8> dependencies;  // 'sdtp' bytes, empty when absent
  bool wideChunkOffsets = false;    // 'co64'
  UInt32 chunkCount = 0;
  UInt32 constantSampleSize = 0;  // the 'stsz' constant, 0 when sizes are listed
};

// A text of a movie's user data: an item of 'moov/udta' whose type starts with '©', one of
// its records (text length, language or region code, text).
struct UserDataTextInfo {
  OSType type = 0;
  UInt16 language = 0;
  std::string text;
};

struct MovieInfo {
  OSType majorBrand = 0;  // 0 without 'ftyp'
  std::vector<OSType> compatibleBrands;
  UInt32 timeScale = 0;
  UInt64 duration = 0;
  UInt32 nextTrackId = 0;
  std::vector<TrackInfo> tracks;
  std::vector<UserDataTextInfo> userData;  // malformed records are left out
  std::vector<AtomNode> atoms;             // the whole tree from the top level, as far as it was read
  // Fragments whose sequence numbers the fragments read skip over: lost from the file.
  UInt64 fragmentsMissing = 0;
};

// expandSamples also fills each track's samples with one record per sample (for tools and
// tests on files of known size); without it memory stays bounded by the file's own tables.
OSErr ReadMovie(ByteStream& stream, MovieInfo* movie, bool expandSamples = true);

// One record per sample of the track, in decode order.
std::vector<SampleInfo> ExpandSamples(const TrackInfo& track);

// The earliest composition time among the samples (0 without samples).
SInt64 FirstDisplayTime(const TrackInfo& track);

}  // namespace quorvel::movie
