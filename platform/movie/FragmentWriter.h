// The layout of a movie file while it is being recorded, and its finishing.
//
// While recording, the file is a fragmented movie at every moment:
//
//   ftyp  wide  free  moov(mvex)  free mdat  moof  free mdat  moof ...
//
// 'wide' and 'free' (8 bytes each) hold room for the 'mdat' header of the finished file.
// The first 'moov' declares the video track and its sample descriptions with 'mvex'/'trex'
// and no samples; it is written once the first video sample arrives. Sample data goes into
// 'mdat' segments as it comes; a segment (16 bytes of header: 'free' and 'mdat', or one
// 'mdat' with a 64-bit size) is opened with the size 0 ("to the end of the file") and gets
// its size when it closes. A movie fragment ('moof') follows each video segment and
// describes its samples by their absolute 64-bit position (tfhd base data offset); it is
// written in one write, so an interrupted process leaves it whole or not at all, and the
// file plays every frame of the segments whose 'moof' is complete. (ffmpeg refuses a file
// whose last 'trun' is cut short, as a copy cut at a random byte may leave it; GStreamer
// plays it.) Data of other media (a sound track added later) goes into segments without a
// fragment: the fragmented form shows the video.
//
// Finishing closes the open segment and its fragment, appends the full 'moov' with sample
// tables that point at the same bytes, makes it durable, and only then rewrites 'free' (or
// 'wide' and 'free' together, for a 64-bit size) into the header of one 'mdat' that runs
// from there to the new 'moov': the first 'moov' and every 'moof' become hidden data in it.
// No media moves. An interruption before that last write of a few bytes leaves the
// fragmented form (the full 'moov' after it is a second one, which readers skip), after it
// the finished movie.
#pragma once

#include <vector>

#include "BufferedWriter.h"
#include "ByteStream.h"

namespace quorvel::movie {

struct MediaRecord;

// Samples added by one call to a media: count samples of one size, duration and offset.
struct SampleBatch {
  const MediaRecord* media;
  UInt64 decodeTime;  // of the first sample, in the media's time scale
  UInt32 count;
  UInt32 size;  // bytes of each sample
  UInt32 duration;
  SInt32 displayOffset;
  bool sync;
  bool droppable;
  UInt32 descriptionIndex;  // 1-based
};

class FragmentWriter {
 public:
  static constexpr UInt64 kWideOffset = 20;
  static constexpr UInt64 kFreeOffset = 28;
  static constexpr UInt64 kHiddenStart = 36;  // the first byte after the leading atoms
  // A fragment ends before a key frame once it holds this much media, and in any case
  // before the sample that would take it past the longest duration (milliseconds). The
  // longest is kAlignedFragmentMs while fragments start with key frames and key frames come
  // at most that far apart (so that every fragment decodes on its own), else
  // kLongestFragmentMs: what a killed recorder loses is the open fragment and the frames the
  // encoder holds, and key frames far apart (250 frames by default) would otherwise let
  // every fragment last the longer time.
  static constexpr UInt64 kKeyFrameFragmentMs = 1000;
  static constexpr UInt64 kAlignedFragmentMs = 2000;
  static constexpr UInt64 kLongestFragmentMs = 1000;

  // writer appends at the end of stream; the fragment writer seeks the stream only after
  // flushing it, and always returns to the end.
  // A writer still alive when the process exits normally closes its open segment then.
  FragmentWriter(ByteStream& stream, BufferedWriter& writer);
  ~FragmentWriter();
  FragmentWriter(const FragmentWriter&) = delete;
  FragmentWriter& operator=(const FragmentWriter&) = delete;

  // 'ftyp', 'wide' and 'free', buffered.
  OSErr WriteLeadingAtoms();
  // Called before the data of batch (null: data of no fragmented media) is written at the
  // writer's position, and after it.
  OSErr BeforeData(const SampleBatch* batch);
  void AfterData(const SampleBatch* batch);
  // Ends the open segment: its size, and the fragment describing its samples.
  OSErr CloseSegment();
  // The stream is gone: nothing more is written, not even at exit.
  void StreamClosed() { segmentOpen_ = false; }
  // Turns the file into the finished movie whose 'moov' is given (see above). Called again,
  // it rewrites the 'moov' in place.
  OSErr Finish(const std::vector<UInt8>& moov);

  // Syncs the file after every fragment (off by default: see the notes of Finish).
  void set_sync_each_fragment(bool on) { syncEachFragment_ = on; }
  // True once a fragment is complete in the file: the file plays.
  bool fragment_written() const { return fragmentsWritten_ > 0; }
  UInt32 fragments_written() const { return fragmentsWritten_; }

 private:
  struct Entry {
    UInt32 duration;
    UInt32 size;
    UInt32 flags;
    SInt32 displayOffset;
  };

  bool Fragmented(const SampleBatch* batch) const;
  OSErr WriteFirstMovieAtom(const MediaRecord& media, const SampleBatch& first);
  OSErr OpenSegment(const SampleBatch* fragment);
  std::vector<UInt8> FragmentAtom() const;

  ByteStream& stream_;
  BufferedWriter& writer_;
  bool syncEachFragment_ = false;

  // The media whose samples go into fragments, once its first 'moov' is written.
  const MediaRecord* media_ = nullptr;
  UInt32 trackId_ = 0;
  UInt32 declaredDescriptions_ = 0;
  bool stopped_ = false;  // a description the first 'moov' does not hold: no more fragments

  bool segmentOpen_ = false;
  UInt64 segmentStart_ = 0;  // position of the segment's 'mdat' header
  bool segmentIsFragment_ = false;
  UInt64 fragmentDecodeTime_ = 0;
  UInt64 fragmentDuration_ = 0;
  UInt32 fragmentDescription_ = 0;
  bool fragmentStartsWithKey_ = false;
  // Decode times of the last key frame seen and the distance to the one before (0: unknown).
  UInt64 lastKeyTime_ = 0;
  bool keySeen_ = false;
  UInt64 keyDistance_ = 0;
  std::vector<Entry> entries_;
  UInt32 fragmentsWritten_ = 0;

  bool finished_ = false;
  UInt64 dataEnd_ = 0;
};

}  // namespace quorvel::movie
