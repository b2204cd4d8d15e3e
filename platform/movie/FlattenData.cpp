// FlattenMovieData: a movie and every sample it uses written into one new file, the movie
// header first. The samples are laid out anew, the tracks interleaved in chunks of about half
// a second so that a player reading from the start finds sound and picture together; the
// bytes are copied in large blocks through one buffer, so memory stays at the movie header
// plus that buffer whatever the media's size.

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "AtomBuilder.h"
#include "BufferedWriter.h"
#include "FileByteStream.h"
#include "HandleRegistry.h"
#include "MovieFileTable.h"
#include "MovieModel.h"
#include "ReplacementFile.h"
#include "StartState.h"
#include "platform/Movies.h"

using namespace quorvel::movie;
namespace os = quorvel::os;

namespace {

constexpr std::size_t kCopyBlock = std::size_t(4) << 20;
constexpr UInt64 kMaxAtom32 = 0xFFFFFFFFu;
constexpr UInt64 kWriteBackStep = UInt64(32) << 20;

// Walks the samples of every track in the order the flattened file stores them: slice by
// slice of half a second, in each slice the samples of the first track that start in it,
// then those of the second, and so on.
class Interleaver {
 public:
  explicit Interleaver(const std::vector<MediaRecord*>& media) : media_(media) {
    for (MediaRecord* m : media_) {
      cursors_.emplace_back(m->samples);
      peeked_.emplace_back();
      has_.push_back(cursors_.back().Next(&peeked_.back()));
    }
  }

  // The next sample: *track its index, *startsChunk when a new chunk begins with it.
  bool Next(std::size_t* track, SampleRef* sample, bool* startsChunk) {
    for (;;) {
      if (current_ < media_.size() && has_[current_] && InSlice(current_)) {
        *track = current_;
        *sample = peeked_[current_];
        *startsChunk = !inChunk_ || sample->descriptionIndex != lastDescription_;
        inChunk_ = true;
        lastDescription_ = sample->descriptionIndex;
        has_[current_] = cursors_[current_].Next(&peeked_[current_]);
        return true;
      }
      // This track is done with the slice: on to the next track, or the next slice.
      inChunk_ = false;
      if (++current_ < media_.size()) continue;
      current_ = 0;
      if (!AdvanceSlice()) return false;
    }
  }

 private:
  // Whether the peeked sample of track i starts before the slice ends: decode time in
  // seconds < (slice + 1) / 2.
  bool InSlice(std::size_t i) const {
    const auto scale = static_cast<UInt64>(media_[i]->timeScale);
    return MultiplyWide(peeked_[i].decodeTime, 2) < AddWide(MultiplyWide(slice_, scale), scale);
  }

  // The next slice that holds a sample; false when every track is done.
  bool AdvanceSlice() {
    bool any = false;
    UInt64 next = 0;
    for (std::size_t i = 0; i < media_.size(); ++i) {
      if (!has_[i]) continue;
      const auto scale = static_cast<UInt64>(media_[i]->timeScale);
      const UInt64 at = DivideWide(MultiplyWide(peeked_[i].decodeTime, 2), scale);
      next = any ? std::min(next, at) : at;
      any = true;
    }
    slice_ = std::max(slice_ + 1, next);
    return any;
  }

  const std::vector<MediaRecord*>& media_;
  std::vector<SampleTable::Cursor> cursors_;
  std::vector<SampleRef> peeked_;
  std::vector<bool> has_;
  std::size_t current_ = 0;
  UInt64 slice_ = 0;
  bool inChunk_ = false;
  UInt32 lastDescription_ = 0;
};

// Sets the media's chunks for the duration of a scope, then puts the old ones back.
class ChunkSwap {
 public:
  ChunkSwap(std::vector<MediaRecord*> media, const std::vector<std::vector<Chunk>>& chunks, UInt64 base)
      : media_(std::move(media)) {
    for (std::size_t i = 0; i < media_.size(); ++i) {
      saved_.push_back(media_[i]->samples.chunks());
      std::vector<Chunk> placed = chunks[i];
      for (Chunk& c : placed) c.offset += base;
      media_[i]->samples.SetChunks(std::move(placed));
    }
  }
  ~ChunkSwap() {
    for (std::size_t i = 0; i < media_.size(); ++i) media_[i]->samples.SetChunks(std::move(saved_[i]));
  }
  ChunkSwap(const ChunkSwap&) = delete;
  ChunkSwap& operator=(const ChunkSwap&) = delete;

 private:
  std::vector<MediaRecord*> media_;
  std::vector<std::vector<Chunk>> saved_;
};

std::vector<UInt8> FileTypeAtom() {
  AtomBuilder b;
  b.Begin(FOUR_CHAR_CODE("ftyp"));
  b.U32(FOUR_CHAR_CODE("qt  "));
  b.U32(0x00000200);
  b.U32(FOUR_CHAR_CODE("qt  "));
  b.End();
  return b.bytes();
}

// Copies the samples in interleaved order, reading each run of samples that lie together
// in their source with one read.
OSErr CopySamples(const std::vector<MediaRecord*>& media, FileByteStream& file, BufferedWriter& out, UInt64 expected) {
  std::vector<UInt8> buffer(kCopyBlock);
  const SampleSource* runSource = nullptr;
  UInt64 runStart = 0;
  std::size_t runBytes = 0;
  UInt64 copied = 0;
  bool kernelCopy = true;
  auto flush = [&]() -> OSErr {
    if (runBytes == 0) return noErr;
    // Write-back starts every so often, so that the final sync overlaps the copy.
    if ((copied + runBytes) / kWriteBackStep != copied / kWriteBackStep) file.StartWriteBack();
    copied += runBytes;
    const std::size_t bytes = std::exchange(runBytes, 0);
    // Large runs go file to file in the kernel; small ones gather in the writer's buffer.
    if (kernelCopy && bytes >= (std::size_t(1) << 16)) {
      if (OSErr err = out.Flush(); err != noErr) return err;
      OSErr err = file.CopyFrom(runSource->file(), runStart, bytes);
      if (err == noErr) {
        out.Advance(bytes);
        return noErr;
      }
      if (err == eofErr) return endOfDataReached;  // the source is shorter than its tables
      if (err != featureUnsupported) return err;
      kernelCopy = false;
    }
    OSErr err = runSource->ReadAt(runStart, buffer.data(), bytes);
    if (err == eofErr) err = endOfDataReached;
    if (err == noErr) err = out.Write(buffer.data(), bytes);
    return err;
  };
  Interleaver walk(media);
  std::size_t track = 0;
  SampleRef s;
  bool startsChunk = false;
  while (walk.Next(&track, &s, &startsChunk)) {
    const SampleSource* source = media[track]->source.get();
    const bool joins =
        runBytes > 0 && source == runSource && s.offset == runStart + runBytes && runBytes + s.size <= buffer.size();
    if (!joins) {
      if (OSErr err = flush(); err != noErr) return err;
      if (s.size > buffer.size()) buffer.resize(s.size);
      runSource = source;
      runStart = s.offset;
    }
    runBytes += s.size;
  }
  if (OSErr err = flush(); err != noErr) return err;
  return copied == expected ? OSErr(noErr) : OSErr(internalQuickTimeError);
}

OSErr Flatten(MovieRecord* movie, const std::string& path, long createFlags) {
  std::vector<MediaRecord*> media;
  for (auto& track : movie->tracks) {
    if (!track->media) continue;
    if (track->media->samples.count() > 0 && !track->media->source) return couldNotResolveDataRef;
    media.push_back(track->media.get());
  }

  // The new layout: chunk positions counted from the start of the media data.
  std::vector<std::vector<Chunk>> chunks(media.size());
  UInt64 payload = 0;
  {
    Interleaver walk(media);
    std::size_t track = 0;
    SampleRef s;
    bool startsChunk = false;
    while (walk.Next(&track, &s, &startsChunk)) {
      if (startsChunk) chunks[track].push_back({payload, 0, 0, s.descriptionIndex});
      Chunk& c = chunks[track].back();
      c.bytes += s.size;
      ++c.sampleCount;
      payload += s.size;
    }
  }

  // The movie atom's size moves the data, and the data's offsets may switch tables to
  // 'co64', which changes the size again: repeat until it holds still.
  const std::vector<UInt8> ftyp = FileTypeAtom();
  const UInt64 mdatHeader = 8 + payload <= kMaxAtom32 ? 8 : 16;
  std::vector<UInt8> moov;
  UInt64 moovSize = 0;
  for (int round = 0; round < 8; ++round) {
    const UInt64 base = ftyp.size() + moovSize + mdatHeader;
    ChunkSwap swap(media, chunks, base);
    if (OSErr err = BuildMovieAtom(*movie, &moov); err != noErr) return err;
    if (moov.size() == moovSize) break;
    moovSize = moov.size();
  }
  if (moov.size() != moovSize) return cantPutPublicMovieAtom;

  // Make room for the new file, or prepare the one that will take the path's place.
  std::unique_ptr<FileByteStream> file;
  std::unique_ptr<ReplacementFile> replacement;
  if (createFlags & createMovieFileReplaceWhenWhole) {
    if (OSErr err = ReplacementFile::Create(path, (createFlags & createMovieFileDeleteCurFile) != 0, &replacement);
        err != noErr) {
      return err;
    }
    os::File copy;
    if (os::Status status = replacement->file().Duplicate(&copy); !status.ok()) return status.ToOSErr();
    file = FileByteStream::Adopt(std::move(copy));
  } else {
    os::Kind kind = os::Kind::missing;
    if (os::Status status = os::KindOf(path, &kind); !status.ok()) return status.ToOSErr();
    if (kind != os::Kind::missing) {
      if (kind == os::Kind::directory || (createFlags & createMovieFileDeleteCurFile) == 0) return dupFNErr;
      if (os::Status status = os::RemoveFile(path); !status.ok()) return status.ToOSErr();
    }
    if (OSErr err = FileByteStream::CreateNew(path, &file); err != noErr) return err;
  }

  OSErr err = noErr;
  {
    BufferedWriter out(*file, 0);
    UInt8 header[16];
    std::size_t headerBytes = 8;
    if (mdatHeader == 8) {
      StoreU32(header, static_cast<UInt32>(8 + payload));
      StoreU32(header + 4, FOUR_CHAR_CODE("mdat"));
    } else {
      StoreU32(header, 1);
      StoreU32(header + 4, FOUR_CHAR_CODE("mdat"));
      StoreU64(header + 8, 16 + payload);
      headerBytes = 16;
    }
    err = out.Write(ftyp.data(), ftyp.size());
    if (err == noErr) err = out.Write(moov.data(), moov.size());
    if (err == noErr) err = out.Write(header, headerBytes);
    if (err == noErr) err = CopySamples(media, *file, out, payload);
    if (err == noErr) err = out.Flush();
  }
  // Reported written only once it is on the device.
  if (err == noErr) err = file->Sync();
  OSErr closed = file->Close();
  if (err == noErr) err = closed;
  if (replacement) {
    if (err == noErr) err = replacement->Commit();
    if (err != noErr) replacement->Abandon();  // nothing of it stays
    return err;
  }
  if (err == noErr) err = SyncDirectoryOf(path);
  if (err != noErr) (void)os::RemoveFile(path);  // a half-written movie is no movie
  return err;
}

}  // namespace

Movie FlattenMovieData(Movie theMovie, long /*movieFlattenFlags*/, const FSSpec* theFile, OSType /*creator*/,
                       ScriptCode /*scriptTag*/, long createMovieFileFlags) {
  if (!quorvel::core::MediaLayerStarted()) {
    SetMoviesError(movieToolboxUninitialized);
    return nullptr;
  }
  MovieRecord* movie = RecordOf(theMovie);
  if (!movie) {
    SetMoviesError(invalidMovie);
    return nullptr;
  }
  if (!theFile || theFile->name[0] == 0) {
    SetMoviesError(theFile ? bdNamErr : paramErr);
    return nullptr;
  }
  // The header always goes first and the movie into the file's data: the only layout this
  // layer writes, whatever the flags ask beyond it.
  const std::string path(reinterpret_cast<const char*>(theFile->name + 1), theFile->name[0]);
  try {
    if (OSErr err = Flatten(movie, path, createMovieFileFlags); err != noErr) {
      SetMoviesError(err);
      return nullptr;
    }
    Movie flattened = nullptr;
    if (OSErr err = MovieOfFile(path, &flattened); err != noErr) {
      SetMoviesError(err);
      return nullptr;
    }
    SetMoviesError(noErr);
    return flattened;
  } catch (const std::bad_alloc&) {
    SetMoviesError(memFullErr);
    return nullptr;
  }
}
