// The recording layout: leading atoms, the first 'moov' with 'mvex', 'mdat' segments and the
// movie fragments that describe them.
#include "FragmentWriter.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "MovieModel.h"
#include "platform/AtomBuilder.h"

namespace quorvel::movie {
namespace {

constexpr std::size_t kSegmentHeader = 16;  // 'free' and 'mdat', or 'mdat' with a 64-bit size

// ISO sample flags: a key frame depends on no other sample; any other frame depends on
// others and is marked as not a sync sample; a droppable one is depended on by none.
UInt32 SampleFlags(bool sync, bool droppable) {
  UInt32 flags = sync ? 0x02000000u : 0x01010000u;
  if (droppable) flags |= 0x00800000u;
  return flags;
}

UInt64 Milliseconds(UInt64 units, TimeScale scale) { return scale > 0 ? units * 1000 / UInt64(scale) : 0; }

// The writers alive in the process. A recording that is never ended nor abandoned (the host
// tore the session down first, or exits in the middle) gets its open segment's fragment when
// the process exits normally. Never destroyed, so that writers may go at any time.
// Each writer with the process that made it: a child made by fork() that exits shares the
// parent's descriptors and leaves the parent's recordings alone.
struct LiveWriters {
  std::mutex mutex;
  std::map<FragmentWriter*, pid_t> writers;
};

void CloseOpenSegmentsAtExit();

LiveWriters& Live() {
  static LiveWriters* live = [] {
    auto* made = new LiveWriters;
    std::atexit(CloseOpenSegmentsAtExit);
    return made;
  }();
  return *live;
}

void CloseOpenSegmentsAtExit() {
  LiveWriters& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  for (const auto& [writer, owner] : live.writers) {
    if (owner == getpid()) writer->CloseSegment();
  }
}

}  // namespace

FragmentWriter::FragmentWriter(ByteStream& stream, BufferedWriter& writer) : stream_(stream), writer_(writer) {
  LiveWriters& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.writers.emplace(this, getpid());
}

FragmentWriter::~FragmentWriter() {
  LiveWriters& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.writers.erase(this);
}

OSErr FragmentWriter::WriteLeadingAtoms() {
  core::AtomBuilder b;
  b.Begin(FOUR_CHAR_CODE("ftyp"));
  b.U32(FOUR_CHAR_CODE("qt  "));
  b.U32(0x00000200);
  b.U32(FOUR_CHAR_CODE("qt  "));
  b.End();
  b.Begin(FOUR_CHAR_CODE("wide"));
  b.End();
  b.Begin(FOUR_CHAR_CODE("free"));
  b.End();
  return writer_.Write(b.bytes().data(), b.bytes().size());
}

bool FragmentWriter::Fragmented(const SampleBatch* batch) const {
  if (batch == nullptr || stopped_ || batch->media->mediaType != VideoMediaType) return false;
  return media_ == nullptr || media_ == batch->media;
}

// The movie as it stands when its first video sample arrives: the track and its sample
// descriptions with empty sample tables, and 'mvex' saying that fragments follow.
OSErr FragmentWriter::WriteFirstMovieAtom(const MediaRecord& media, const SampleBatch& first) {
  const TrackRecord& track = *media.track;
  MovieRecord movie;
  movie.timeScale = track.movie->timeScale;
  movie.creationTime = track.movie->creationTime;
  auto declared = std::make_unique<TrackRecord>();
  declared->movie = &movie;
  declared->trackId = track.trackId;
  declared->width = track.width;
  declared->height = track.height;
  declared->volume = track.volume;
  declared->media = std::make_unique<MediaRecord>();
  declared->media->track = declared.get();
  declared->media->mediaType = media.mediaType;
  declared->media->timeScale = media.timeScale;
  declared->media->descriptions = media.descriptions;
  // The first displayed frame starts the track: an edit of duration 0 ("the rest of the
  // media") from the first sample's display time.
  declared->edits.push_back({0, SInt64(first.decodeTime) + first.displayOffset, fixed1});
  movie.tracks.push_back(std::move(declared));

  std::vector<UInt8> moov;
  if (OSErr err = BuildMovieAtom(movie, &moov); err != noErr) return err;
  core::AtomBuilder b;
  b.Begin(FOUR_CHAR_CODE("mvex"));
  b.BeginFull(FOUR_CHAR_CODE("trex"), 0, 0);
  b.U32(track.trackId);
  b.U32(1);  // default sample description
  b.U32(0);  // default duration, size and flags: every fragment gives its own
  b.U32(0);
  b.U32(0);
  b.End();
  b.End();
  moov.insert(moov.end(), b.bytes().begin(), b.bytes().end());
  StoreU32(moov.data(), static_cast<UInt32>(moov.size()));

  media_ = &media;
  trackId_ = track.trackId;
  declaredDescriptions_ = static_cast<UInt32>(media.descriptions.size());
  return writer_.Write(moov.data(), moov.size());
}

OSErr FragmentWriter::OpenSegment(const SampleBatch* fragment) {
  // 'free' (8 bytes), then 'mdat' of size 0: the segment runs to the end of the file until
  // it closes. The 'free' leaves room for a 64-bit size.
  UInt8 header[kSegmentHeader] = {};
  StoreU32(header, 8);
  StoreU32(header + 4, FOUR_CHAR_CODE("free"));
  StoreU32(header + 12, FOUR_CHAR_CODE("mdat"));
  segmentStart_ = writer_.position();
  if (OSErr err = writer_.Write(header, sizeof header); err != noErr) return err;
  segmentOpen_ = true;
  segmentIsFragment_ = fragment != nullptr;
  entries_.clear();
  fragmentDuration_ = 0;
  if (fragment) {
    fragmentDecodeTime_ = fragment->decodeTime;
    fragmentDescription_ = fragment->descriptionIndex;
    fragmentStartsWithKey_ = fragment->sync;
  }
  return noErr;
}

OSErr FragmentWriter::BeforeData(const SampleBatch* batch) {
  if (Fragmented(batch) && media_ == nullptr) {
    if (OSErr err = CloseSegment(); err != noErr) return err;
    if (OSErr err = WriteFirstMovieAtom(*batch->media, *batch); err != noErr) return err;
  }
  // A description added after the first 'moov' cannot be named by a fragment: the media's
  // later samples are in the finished movie only.
  if (Fragmented(batch) && batch->descriptionIndex > declaredDescriptions_) stopped_ = true;

  if (Fragmented(batch)) {
    if (batch->sync) {
      if (keySeen_ && batch->decodeTime > lastKeyTime_) keyDistance_ = batch->decodeTime - lastKeyTime_;
      lastKeyTime_ = batch->decodeTime;
      keySeen_ = true;
    }
    if (segmentOpen_ && segmentIsFragment_ && !entries_.empty()) {
      const UInt64 held = Milliseconds(fragmentDuration_, media_->timeScale);
      const UInt64 after = Milliseconds(fragmentDuration_ + UInt64(batch->count) * batch->duration, media_->timeScale);
      const bool aligned =
          fragmentStartsWithKey_ && Milliseconds(keyDistance_, media_->timeScale) <= kAlignedFragmentMs;
      if (batch->descriptionIndex != fragmentDescription_ || (batch->sync && held >= kKeyFrameFragmentMs) ||
          after > (aligned ? kAlignedFragmentMs : kLongestFragmentMs)) {
        if (OSErr err = CloseSegment(); err != noErr) return err;
      }
    } else if (segmentOpen_ && !segmentIsFragment_) {
      if (OSErr err = CloseSegment(); err != noErr) return err;
    }
    if (!segmentOpen_) return OpenSegment(batch);
    return noErr;
  }
  if (segmentOpen_ && segmentIsFragment_) {
    if (OSErr err = CloseSegment(); err != noErr) return err;
  }
  if (!segmentOpen_) return OpenSegment(nullptr);
  return noErr;
}

void FragmentWriter::AfterData(const SampleBatch* batch) {
  if (!segmentOpen_ || !segmentIsFragment_ || batch == nullptr || batch->media != media_) return;
  const Entry entry{batch->duration, batch->size, SampleFlags(batch->sync, batch->droppable), batch->displayOffset};
  entries_.insert(entries_.end(), batch->count, entry);
  fragmentDuration_ += UInt64(batch->count) * batch->duration;
}

std::vector<UInt8> FragmentWriter::FragmentAtom() const {
  bool anyOffset = false;
  for (const Entry& e : entries_) anyOffset = anyOffset || e.displayOffset != 0;
  core::AtomBuilder b;
  b.Begin(FOUR_CHAR_CODE("moof"));
  b.BeginFull(FOUR_CHAR_CODE("mfhd"), 0, 0);
  b.U32(fragmentsWritten_ + 1);  // sequence number
  b.End();
  b.Begin(FOUR_CHAR_CODE("traf"));
  // Base data offset and sample description index given: the samples are found by their
  // absolute position, whatever the fragment's place in the file.
  b.BeginFull(FOUR_CHAR_CODE("tfhd"), 0, 0x000001 | 0x000002);
  b.U32(trackId_);
  b.U64(segmentStart_ + kSegmentHeader);
  b.U32(fragmentDescription_);
  b.End();
  b.BeginFull(FOUR_CHAR_CODE("tfdt"), 1, 0);
  b.U64(fragmentDecodeTime_);
  b.End();
  // Data offset, and per sample its duration, size, flags and (with B-frames) display offset.
  const UInt32 trunFlags = 0x000001 | 0x000100 | 0x000200 | 0x000400 | (anyOffset ? 0x000800 : 0);
  b.BeginFull(FOUR_CHAR_CODE("trun"), 0, trunFlags);
  b.U32(static_cast<UInt32>(entries_.size()));
  b.U32(0);
  for (const Entry& e : entries_) {
    b.U32(e.duration);
    b.U32(e.size);
    b.U32(e.flags);
    if (anyOffset) b.U32(static_cast<UInt32>(e.displayOffset));
  }
  b.End();
  b.End();
  b.End();
  return b.bytes();
}

OSErr FragmentWriter::CloseSegment() {
  if (!segmentOpen_) return noErr;
  segmentOpen_ = false;
  const bool fragment = segmentIsFragment_ && !entries_.empty();
  std::vector<UInt8> moof;
  if (fragment) {
    moof = FragmentAtom();
    entries_.clear();
  }
  if (OSErr err = writer_.Flush(); err != noErr) return err;
  const UInt64 end = writer_.position();
  // A 32-bit size keeps 'free' in front; a 64-bit one takes its place. (A 16-byte header cut
  // short, as a copy may leave it, keeps GStreamer waiting for ever: it is avoided where
  // 32 bits do.)
  UInt8 header[kSegmentHeader];
  const UInt64 total = end - segmentStart_;
  if (total - 8 <= 0xFFFFFFFFu) {
    StoreU32(header, 8);
    StoreU32(header + 4, FOUR_CHAR_CODE("free"));
    StoreU32(header + 8, static_cast<UInt32>(total - 8));
    StoreU32(header + 12, FOUR_CHAR_CODE("mdat"));
  } else {
    StoreU32(header, 1);
    StoreU32(header + 4, FOUR_CHAR_CODE("mdat"));
    StoreU64(header + 8, total);
  }
  OSErr err = stream_.Seek(segmentStart_);
  if (err == noErr) err = stream_.Write(header, sizeof header);
  if (err == noErr) err = stream_.Seek(end);
  if (err != noErr) return err;
  if (!fragment) return noErr;

  // One write: an interrupted process leaves the whole fragment or none of it. A write cut
  // short (a full disk) is taken back, or the part of a 'moof' would make the file unreadable.
  OSErr written = writer_.Write(moof.data(), moof.size());
  if (written == noErr) written = writer_.Flush();
  if (written != noErr) {
    stream_.Truncate(end);
    return written;
  }
  if (syncEachFragment_) {
    if (OSErr e = stream_.Sync(); e != noErr) return e;
  }
  ++fragmentsWritten_;
  return noErr;
}

}  // namespace quorvel::movie
