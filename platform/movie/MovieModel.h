// The in-memory movie behind the Movie Toolbox handles: movie, tracks, media, edits, and the
// storage (the open movie file) the media write their samples into.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BufferedWriter.h"
#include "ByteStream.h"
#include "FragmentWriter.h"
#include "Os.h"
#include "SampleTable.h"
#include "WideProduct.h"
#include "platform/Movies.h"

namespace quorvel::movie {

struct MovieRecord;
struct TrackRecord;
// Where the reading calls keep their place in a media's samples (GetMediaSample).
struct SampleReadPosition;

// Where the samples of a media that was read from a file (or imported) are: read with
// positional reads, shared by every media of that file.
class SampleSource {
 public:
  explicit SampleSource(os::File file) : file_(std::move(file)) {}
  ~SampleSource();
  SampleSource(const SampleSource&) = delete;
  SampleSource& operator=(const SampleSource&) = delete;
  // Reads exactly size bytes at offset: eofErr when the file ends first.
  OSErr ReadAt(UInt64 offset, void* buffer, std::size_t size) const;
  const os::File& file() const { return file_; }

 private:
  os::File file_;
};

// An entry of the edit list: trackDuration in movie units; mediaTime in the media's
// composition (file) time, -1 for an empty edit.
struct Edit {
  UInt64 trackDuration;
  SInt64 mediaTime;
  Fixed rate;
};

struct MediaRecord {
  MediaType* master = nullptr;  // a Media handle is the address of this field
  TrackRecord* track = nullptr;
  OSType mediaType = 0;
  TimeScale timeScale = 0;
  bool editing = false;
  SampleTable samples;
  // The 'stsd' entries as they are stored in a file (big-endian), data reference index 1.
  std::vector<std::vector<UInt8>> descriptions;
  UInt32 currentDescription = 0;  // 1-based index of the last one used
  std::vector<UInt8> lastNative;  // the native description bytes behind currentDescription
  // Samples of a movie read from a file live there; those of a recorded media are in the
  // movie's storage (source null).
  std::shared_ptr<SampleSource> source;
  // Composition times (decode time + display offset): the earliest display, the latest one,
  // and the end of the latest one. Media display time 0 is displayStart.
  SInt64 displayStart = 0;
  SInt64 lastDisplay = 0;
  SInt64 displayEnd = 0;
  std::shared_ptr<SampleReadPosition> readPosition;
};

struct TrackRecord {
  TrackType* master = nullptr;  // a Track handle is the address of this field
  MovieRecord* movie = nullptr;
  UInt32 trackId = 0;
  Fixed width = 0;
  Fixed height = 0;
  SInt16 volume = 0;
  std::unique_ptr<MediaRecord> media;
  std::vector<Edit> edits;
  UInt64 Duration() const;  // movie units: the sum of the edits
};

class MovieStorage;

// A text of a user data item, in the language or region of its tag.
struct UserDataText {
  UInt16 language = 0;
  std::string text;
};
struct UserDataItem {
  OSType type = 0;
  std::vector<UserDataText> texts;
};

struct MovieRecord {
  MovieType* master = nullptr;  // a Movie handle is the address of this field
  std::shared_ptr<MovieStorage> storage;
  TimeScale timeScale = 1000;
  UInt64 creationTime = 0;     // seconds since 1904
  bool importedSound = false;  // made of a sound file that is no movie file
  std::vector<std::unique_ptr<TrackRecord>> tracks;
  // The 'udta' items, written after the tracks; userDataMaster is the master pointer of the
  // movie's UserData handle once GetMovieUserData made one.
  std::vector<UserDataItem> userData;
  void* userDataMaster = nullptr;
  UInt64 Duration() const;  // the longest track
};

// The open movie file: a fragmented movie while samples are appended through a buffered
// writer, a plain movie once WriteMovie has finished it (the layout is FragmentWriter's).
class MovieStorage {
 public:
  // Takes the stream, positioned at 0, and writes the file's leading atoms (buffered).
  // discard is called when the storage closes with nothing playable in it: no stored movie
  // and no complete fragment.
  // commit, when given, is called at the close of a storage whose movie was stored without
  // a failure, and discard at the close of any other (the file then is no whole movie).
  MovieStorage(std::unique_ptr<ByteStream> stream, std::function<void()> discard, std::function<OSErr()> commit = {});
  ~MovieStorage();
  MovieStorage(const MovieStorage&) = delete;
  MovieStorage& operator=(const MovieStorage&) = delete;

  // batch: the samples the data holds, for the fragments (null for data of no media).
  OSErr AppendSampleData(const UInt8* data, std::size_t size, UInt64* offset, const SampleBatch* batch = nullptr);
  // Appends size bytes of source from sourceOffset, copied file to file by the kernel where
  // it can, else through the caller's buffer (resized as needed).
  OSErr AppendSampleDataFrom(const SampleSource& source, UInt64 sourceOffset, std::size_t size, UInt64* offset,
                             std::vector<UInt8>* buffer);
  OSErr WriteMovie(const MovieRecord& movie);
  OSErr Close();

  bool closed() const { return closed_; }
  // The first failure of the storage; it sticks.
  OSErr failure() const { return failure_; }
  FragmentWriter& fragments() { return fragments_; }

 private:
  OSErr Fail(OSErr err);

  std::unique_ptr<ByteStream> stream_;
  std::function<void()> discard_;
  std::function<OSErr()> commit_;
  BufferedWriter writer_;
  FragmentWriter fragments_;
  bool movieStored_ = false;
  bool closed_ = false;
  OSErr failure_ = noErr;
};

// value × numer / denom, rounded to nearest (halves away from zero for a positive denom),
// with the product kept whole so that none overflows; denom is not 0. A quotient beyond
// 64 bits keeps its low 64 bits.
inline SInt64 Rescale(SInt64 value, SInt64 numer, SInt64 denom) {
  const WideSigned product = MultiplySigned(value, numer);
  const SInt64 half = denom / 2;
  return DivideSigned(AddSigned(product, product.negative ? -half : half), denom);
}
// The same, rounded up (for non-negative values): a duration that must cover its media.
inline SInt64 RescaleUp(SInt64 value, SInt64 numer, SInt64 denom) {
  return DivideSigned(AddSigned(AddSigned(MultiplySigned(value, numer), denom), -1), denom);
}

// Inserts an edit into a track at start (movie units; the track's end or later appends it,
// with an empty edit for a gap); an edit spanning start is split around it.
void InsertEdit(TrackRecord* track, UInt64 start, const Edit& edit);

// Notes a sample's composition time in the media's display bounds.
void NoteDisplay(MediaRecord* media, SInt64 display, SInt64 duration);

// The 'moov' of a movie whose sample data ends at dataEnd; chunk offsets become 'co64'
// in a track whose data reaches past 4 GiB. cantPutPublicMovieAtom if it cannot be built.
OSErr BuildMovieAtom(const MovieRecord& movie, std::vector<UInt8>* moov);

// Seconds since midnight, 1 January 1904, UTC.
UInt64 MacEpochNow();

// Makes a new movie on a stream (the path-free form of CreateMovieStorage, also used by
// tests to record into memory or through a faulty stream). The DataHandler and the Movie
// are released by CloseMovieStorage and DisposeMovie.
OSErr CreateMovieStorageOnStream(std::unique_ptr<ByteStream> stream, std::function<void()> discard,
                                 DataHandler* outDataHandler, Movie* newMovie, std::function<OSErr()> commit = {});

}  // namespace quorvel::movie
