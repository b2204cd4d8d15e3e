// The classic movie-file calls: the Finder type of a file, empty movies, importing a sound
// file into a movie, reading a media's samples and descriptions, writing a movie file named
// by a file record, and the movie's user data.
#include "platform/MovieFiles.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "FileByteStream.h"
#include "HandleRegistry.h"
#include "MovieFileTable.h"
#include "MovieImportComponent.h"
#include "MovieModel.h"
#include "sound/SoundImport.h"

namespace quorvel::movie {

// GetMediaSample's place in a media: the sample that holds the next time asked for is
// usually the one after the last read, so reads walk the table once from start to end.
struct SampleReadPosition {
  // The cursor is declared before the sample, so it exists when the body fetches the first one. An
  // empty table leaves valid false at once.
  explicit SampleReadPosition(const SampleTable& table) : cursor(table) { valid = cursor.Next(&sample); }
  SampleTable::Cursor cursor;
  SampleRef sample;  // the next sample not yet passed
  // False once the cursor has run off the end of the table; the sample is then not to be read.
  bool valid = false;
};

namespace {

// The first byte of name is its length, so a path has at most 255 bytes and needs no closing zero.
// The spec must not be null.
std::string PathOf(const FSSpec* spec) {
  return std::string(reinterpret_cast<const char*>(spec->name + 1), spec->name[0]);
}

// Sound descriptions in file form to the native form the Movie Toolbox hands out: the
// fixed fields byte-swapped, the extension atoms after them as they are.
bool NativeSoundDescription(const std::vector<UInt8>& entry, std::vector<UInt8>* native) {
  // The version at offset 16 may be read only after this check.
  if (entry.size() < 36) return false;
  const UInt16 version = LoadU16(entry.data() + 16);
  // Length of the fixed part by version; an unknown version gives 0 and is refused. A version 1
  // entry of 40 bytes is refused too, since 40 < 52, so the swaps below stay inside the buffer.
  std::size_t fixed = version == 0 ? 36 : version == 1 ? 52 : version == 2 ? 72 : 0;
  if (fixed == 0 || entry.size() < fixed) return false;
  native->assign(entry.begin(), entry.end());
  UInt8* n = native->data();
  // The swaps read from entry and write into the copy, so a field handled twice would still come
  // out right. memcpy is used because a field need not be aligned for its type.
  auto swap16 = [&](std::size_t at) {
    const UInt16 v = LoadU16(entry.data() + at);
    std::memcpy(n + at, &v, 2);
  };
  auto swap32 = [&](std::size_t at) {
    const UInt32 v = LoadU32(entry.data() + at);
    std::memcpy(n + at, &v, 4);
  };
  auto swap64 = [&](std::size_t at) {
    const UInt64 v = LoadU64(entry.data() + at);
    std::memcpy(n + at, &v, 8);
  };
  swap32(0);
  swap32(4);
  swap16(14);
  // The gaps at 20 and 32 are four-byte fields. Swapped as pairs they would keep their halves in
  // the wrong order on a little-endian host.
  for (std::size_t at : {16, 18, 24, 26, 28, 30}) swap16(at);
  swap32(20);
  swap32(32);
  // Version 1 adds four four-byte fields, from 36 up to the 52 bytes checked above.
  if (version == 1) {
    for (std::size_t at : {36, 40, 44, 48}) swap32(at);
  } else if (version == 2) {
    swap32(36);
    // One eight-byte field, bytes 40 to 47; the fields after it are four bytes each and end at 72.
    swap64(40);
    for (std::size_t at : {48, 52, 56, 60, 64, 68}) swap32(at);
  }
  return true;
}

// Sound has a layout known field by field; for other media just the header shared by all
// descriptions is converted. False means the entry is too short or, for sound, of an unknown
// version.
bool NativeDescription(const MediaRecord& media, const std::vector<UInt8>& entry, std::vector<UInt8>* native) {
  if (media.mediaType == SoundMediaType) return NativeSoundDescription(entry, native);
  if (entry.size() < 16) return false;
  // Other media: the common header in native order, the rest as stored.
  native->assign(entry.begin(), entry.end());
  const UInt32 size = LoadU32(entry.data());
  const UInt32 format = LoadU32(entry.data() + 4);
  const UInt16 index = LoadU16(entry.data() + 14);
  std::memcpy(native->data(), &size, 4);
  std::memcpy(native->data() + 4, &format, 4);
  std::memcpy(native->data() + 14, &index, 2);
  return true;
}

}  // namespace

}  // namespace quorvel::movie

using namespace quorvel::movie;
namespace os = quorvel::os;

// The type is judged from the file's first bytes, not from its name or stored metadata. Errors are
// returned directly, without setting the Movie Toolbox error.
OSErr FSpGetFInfo(const FSSpec* spec, FInfo* fndrInfo) {
  if (!spec || !fndrInfo) return paramErr;
  *fndrInfo = FInfo{};
  if (spec->name[0] == 0) return bdNamErr;
  const std::string path = PathOf(spec);
  // Opened without waiting: a FIFO or a device is fnfErr at once, never waited on.
  os::File file;
  if (OSErr err = OpenRegularFile(path, &file); err != noErr) return err;
  std::unique_ptr<FileByteStream> stream = FileByteStream::Adopt(std::move(file));
  // There are two answers: a file without a leading movie atom, even one shorter than 8 bytes, is
  // reported as sound without trying to import it.
  fndrInfo->fdType = StartsLikeMovie(*stream) ? kMovieFileType : kSoundFileType;
  return noErr;
}

// The record is allocated without throwing, so that lack of memory reaches the caller as null and
// memFullErr.
Movie NewMovie(long /*flags*/) {
  auto* movie = new (std::nothrow) MovieRecord;
  if (!movie) {
    SetMoviesError(memFullErr);
    return nullptr;
  }
  // Units per second: a duration of 900 is one and a half seconds.
  movie->timeScale = 600;
  movie->creationTime = MacEpochNow();
  Movie handle = HandleOf(movie);
  RegisterHandle(handle);
  SetMoviesError(noErr);
  return handle;
}

OSErr SetMovieDefaultDataRef(Movie theMovie, Handle dataRef, OSType dataRefType) {
  if (!RecordOf(theMovie)) return SetMoviesError(invalidMovie);
  if (!dataRef) return SetMoviesError(nilHandleErr);
  // Data references held in a handle are the one kind accepted; the movie itself is not changed
  // here.
  if (dataRefType != HandleDataHandlerSubType) return SetMoviesError(cantFindHandler);
  return SetMoviesError(noErr);
}

// Imports the sound as a temporary movie of its own, then moves that movie's track into theMovie,
// giving it a new id and edits converted to theMovie's time scale and shifted to atTime.
ComponentResult MovieImportFile(ComponentInstance ci, const FSSpec* theFile, Movie theMovie, Track targetTrack,
                                Track* usedTrack, TimeValue atTime, TimeValue* addedDuration, long /*inFlags*/,
                                long* outFlags) {
  if (usedTrack) *usedTrack = nullptr;
  if (addedDuration) *addedDuration = 0;
  if (outFlags) *outFlags = 0;
  if (!IsMovieImporter(ci)) return badComponentInstance;
  MovieRecord* movie = RecordOf(theMovie);
  if (!movie) return SetMoviesError(invalidMovie);
  // The import makes a new track, so a target track is refused rather than ignored.
  if (!theFile || targetTrack || atTime < 0) return SetMoviesError(paramErr);
  if (theFile->name[0] == 0) return SetMoviesError(bdNamErr);

  OSErr err = noErr;
  Movie imported = nullptr;
  try {
    quorvel::sound::ImportedSound sound;
    err = quorvel::sound::ImportSoundFile(PathOf(theFile).c_str(), &sound);
    if (err == noErr) err = MovieFromImportedSound(sound, &imported);
  } catch (const std::bad_alloc&) {
    err = memFullErr;
  }
  if (err != noErr) return SetMoviesError(err);

  // The imported movie's one track moves into theMovie; its handles stay what they are.
  MovieRecord* from = RecordOf(imported);
  std::unique_ptr<TrackRecord> track = std::move(from->tracks.front());
  // Drops the emptied pointer, so that DisposeMovie finds no track in the temporary movie and the
  // moved one survives it.
  from->tracks.clear();
  // Read now, because the record is gone after DisposeMovie and the edits below still need its
  // scale.
  const SInt64 fromScale = from->timeScale;
  DisposeMovie(imported);
  track->movie = movie;
  // One more than the highest id in use: tracks 1 and 5 give 6. Counting the tracks would give 3,
  // which could collide with an id after gaps.
  UInt32 id = 1;
  for (const auto& t : movie->tracks) id = std::max(id, t->trackId + 1);
  track->trackId = id;
  // The edits are taken out and inserted again one by one, because both their place and their
  // length change. Their media times stay, being in the media's own scale.
  std::vector<Edit> edits = std::move(track->edits);
  track->edits.clear();
  UInt64 at = static_cast<UInt64>(atTime);
  for (Edit e : edits) {
    // At 44100 frames a second, 66150 frames become 900 units of a 600-unit movie. Ten frames are
    // less than one unit, so the minimum of 1 keeps a very short sound from getting an empty edit.
    e.trackDuration =
        static_cast<UInt64>(std::max<SInt64>(1, Rescale(SInt64(e.trackDuration), movie->timeScale, fromScale)));
    InsertEdit(track.get(), at, e);
    at += e.trackDuration;
  }
  // Taken before the push below, which leaves track null; the record itself does not move, so the
  // handle stays right.
  if (usedTrack) *usedTrack = HandleOf(track.get());
  if (addedDuration) *addedDuration = static_cast<TimeValue>(std::min<UInt64>(at - UInt64(atTime), INT32_MAX));
  movie->tracks.push_back(std::move(track));
  return SetMoviesError(noErr);
}

void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH) {
  MediaRecord* media = RecordOf(theMedia);
  if (!media) {
    SetMoviesError(invalidMedia);
    return;
  }
  if (!descH) {
    SetMoviesError(nilHandleErr);
    return;
  }
  // Indexes count from 1, so 0 is refused and the last valid index equals the number of
  // descriptions.
  if (index < 1 || static_cast<std::size_t>(index) > media->descriptions.size()) {
    SetMoviesError(invalidSampleDescIndex);
    return;
  }
  std::vector<UInt8> native;
  if (!NativeDescription(*media, media->descriptions[static_cast<std::size_t>(index) - 1], &native)) {
    SetMoviesError(invalidSampleDescription);
    return;
  }
  auto h = reinterpret_cast<Handle>(descH);
  SetHandleSize(h, static_cast<Size>(native.size()));
  if (MemError() != noErr) {
    SetMoviesError(memFullErr);
    return;
  }
  // The handle is dereferenced only after the resize, since SetHandleSize may move the block.
  std::memcpy(*h, native.data(), native.size());
  SetMoviesError(noErr);
}

// Finds the edit that holds the track time and maps it into the media. The result is -1 for a
// negative time, an empty edit or a time past the last edit, and the error stays noErr in those
// cases.
TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack) {
  TrackRecord* track = RecordOf(theTrack);
  if (!track) {
    SetMoviesError(invalidTrack);
    return -1;
  }
  SetMoviesError(noErr);
  if (value < 0 || !track->media || track->movie->timeScale <= 0) return -1;
  UInt64 start = 0;
  for (const Edit& e : track->edits) {
    // An edit holds its start but not its end: with edits of 100 and 50 units, time 100 belongs to
    // the second.
    if (static_cast<UInt64>(value) < start + e.trackDuration) {
      // A negative media time marks an empty edit, a gap in which no media plays.
      if (e.mediaTime < 0) return -1;
      const SInt64 into = static_cast<SInt64>(static_cast<UInt64>(value) - start);
      // The rate is 16.16 fixed point, and fixed1 in the divisor cancels its scale. With a movie
      // scale of 600, a media scale of 44100, an edit at media time 1000 and displayStart 0, 300
      // units into the edit give 1000 + 22050 = 23050 at normal rate, and 45100 at double rate.
      const SInt64 media =
          e.mediaTime - track->media->displayStart +
          Rescale(into, SInt64(track->media->timeScale) * e.rate, SInt64(track->movie->timeScale) * fixed1);
      return static_cast<TimeValue>(std::min<SInt64>(media, INT32_MAX));
    }
    start += e.trackDuration;
  }
  return -1;
}

// Finds the sample that holds time, gathers the run of like samples from there, and reads their
// bytes into dataOut, grown if needed. Reading onward continues from the place kept in the media
// instead of searching the table again.
OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     long* sampleDescriptionIndex, long maxNumberOfSamples, long* numberOfSamples, short* sampleFlags) {
  if (size) *size = 0;
  if (numberOfSamples) *numberOfSamples = 0;
  MediaRecord* media = RecordOf(theMedia);
  if (!media) return SetMoviesError(invalidMedia);
  if (!dataOut) return SetMoviesError(nilHandleErr);
  // A track whose data lies in other files has samples but no source to read them from.
  if (!media->source) return SetMoviesError(couldNotResolveDataRef);
  const SampleTable& table = media->samples;
  if (time < 0 || static_cast<UInt64>(time) >= table.decodeDuration()) return SetMoviesError(invalidTime);

  try {
    std::shared_ptr<SampleReadPosition>& position = media->readPosition;
    // The cursor goes forward only, so an earlier time, or a walk that has reached the end, needs
    // a fresh one.
    if (!position || !position->valid || position->sample.decodeTime > static_cast<UInt64>(time)) {
      position = std::make_shared<SampleReadPosition>(table);
    }
    SampleReadPosition& p = *position;
    // Passes the samples that end at or before time. With samples of 100 units, time 250 passes
    // those at 0 and 100 and stops at 200.
    while (p.valid && p.sample.decodeTime + p.sample.duration <= static_cast<UInt64>(time)) {
      p.valid = p.cursor.Next(&p.sample);
    }
    if (!p.valid) return SetMoviesError(invalidTime);

    // The run: samples alike in size, duration and description, while they fit.
    const SampleRef first = p.sample;
    // Zero or a negative number means no limit, here and for the sample count.
    const UInt64 limit = maxSizeToGrow > 0 ? static_cast<UInt64>(maxSizeToGrow) : UINT64_MAX;
    const UInt64 most = maxNumberOfSamples > 0 ? static_cast<UInt64>(maxNumberOfSamples) : UINT64_MAX;
    struct Piece {
      UInt64 offset;
      UInt64 bytes;
    };
    std::vector<Piece> pieces;
    UInt64 bytes = 0;
    UInt64 count = 0;
    // The first sample is taken even if it exceeds the limit; later ones must fit. With samples of
    // 4 bytes and a limit of 10, two are taken, 8 bytes in all.
    while (p.valid && count < most && p.sample.size == first.size && p.sample.duration == first.duration &&
           p.sample.descriptionIndex == first.descriptionIndex && (count == 0 || bytes + p.sample.size <= limit) &&
           count < static_cast<UInt64>(INT32_MAX)) {
      // Samples that lie back to back in the file are joined into one read: 50 bytes at 100
      // followed by 50 at 150 become 100 bytes at 100.
      if (!pieces.empty() && pieces.back().offset + pieces.back().bytes == p.sample.offset) {
        pieces.back().bytes += p.sample.size;
      } else {
        pieces.push_back({p.sample.offset, p.sample.size});
      }
      bytes += p.sample.size;
      ++count;
      // Leaves the position at the first sample not taken, which is where the next call in
      // sequence begins.
      p.valid = p.cursor.Next(&p.sample);
    }
    if (bytes > static_cast<UInt64>(INT32_MAX)) return SetMoviesError(paramErr);
    // The handle grows but is not shrunk, so the caller must go by size, not by the handle's
    // length.
    if (GetHandleSize(dataOut) < static_cast<Size>(bytes)) {
      SetHandleSize(dataOut, static_cast<Size>(bytes));
      if (MemError() != noErr) return SetMoviesError(memFullErr);
    }
    if (size) *size = static_cast<long>(bytes);
    if (sampleTime) *sampleTime = static_cast<TimeValue>(first.decodeTime);
    if (durationPerSample) *durationPerSample = static_cast<TimeValue>(first.duration);
    if (numberOfSamples) *numberOfSamples = static_cast<long>(count);
    if (sampleDescriptionIndex) *sampleDescriptionIndex = static_cast<long>(first.descriptionIndex);
    if (sampleFlags) *sampleFlags = first.sync ? 0 : static_cast<short>(mediaSampleNotSync);
    if (sampleDescriptionH) {
      GetMediaSampleDescription(theMedia, static_cast<long>(first.descriptionIndex), sampleDescriptionH);
      // GetMediaSampleDescription returns nothing, so its failure can be seen only in the Movie
      // Toolbox error.
      if (OSErr err = GetMoviesError(); err != noErr) return err;
    }
    // Dereferenced after the calls that resize handles, as a block may move while they run.
    UInt8* out = reinterpret_cast<UInt8*>(*dataOut);
    for (const Piece& piece : pieces) {
      OSErr err = media->source->ReadAt(piece.offset, out, static_cast<std::size_t>(piece.bytes));
      if (err != noErr) {
        // After a failed read the kept place is already past these samples; dropping it makes the
        // next call start afresh.
        position.reset();
        return SetMoviesError(err == eofErr ? OSErr(endOfDataReached) : err);
      }
      out += piece.bytes;
    }
  } catch (const std::bad_alloc&) {
    return SetMoviesError(memFullErr);
  }
  return SetMoviesError(noErr);
}

// Creates the storage through a temporary data reference, then enters it in the table of open
// files. The number handed back leads AddMovieResource to the storage and lets CloseMovieFile
// close it.
OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, ScriptCode scriptTag, long createMovieFileFlags,
                      short* resRefNum, Movie* newmovie) {
  if (resRefNum) *resRefNum = 0;
  if (newmovie) *newmovie = nullptr;
  if (!fileSpec || !resRefNum) return SetMoviesError(paramErr);
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  OSErr err = QTNewDataReferenceFromFSSpec(fileSpec, 0, &dataRef, &dataRefType);
  if (err != noErr) return err;
  // There is no resource fork to leave out: createMovieFileDontCreateResFile changes nothing.
  DataHandler storage = nullptr;
  err = CreateMovieStorage(dataRef, dataRefType, creator, scriptTag,
                           createMovieFileFlags & ~createMovieFileDontCreateResFile, &storage, newmovie);
  // The reference belongs to this function and is released whether or not the storage was made.
  DisposeHandle(dataRef);
  if (err != noErr) return err;
  err = RegisterCreatedMovieFile(storage, PathOf(fileSpec), resRefNum);
  if (err != noErr) {
    // Without a number the caller could never close the storage, so it is closed here and the new
    // movie, if one was asked for, is disposed of.
    CloseMovieStorage(storage);
    if (newmovie && *newmovie) DisposeMovie(*newmovie);
    if (newmovie) *newmovie = nullptr;
  }
  // Set last, so that the registration's error is reported and not whatever the cleanup calls
  // left.
  return SetMoviesError(err);
}

OSErr AddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size, TimeValue durationPerSample,
                     SampleDescriptionHandle sampleDescriptionH, long numberOfSamples, short sampleFlags,
                     TimeValue* sampleTime) {
  if (sampleTime) *sampleTime = 0;
  if (!dataIn || !*dataIn) return SetMoviesError(nilHandleErr);
  // dataIn need not come from NewHandle: the address of a pointer to the data serves as well,
  // so its size is not asked; size bytes from inOffset are taken as given.
  if (inOffset < 0 || numberOfSamples <= 0 || durationPerSample < 0) return SetMoviesError(paramErr);
  TimeValue64 decodeTime = 0;
  // The display offset is 0, so samples are shown at their decode times. The flags pass through
  // UInt16 so that a set top bit is not sign-extended: 0x8000 stays 0x8000 instead of becoming
  // 0xFFFF8000.
  const OSErr err = AddMediaSample2(theMedia, reinterpret_cast<const UInt8*>(*dataIn + inOffset), size,
                                    durationPerSample, 0, sampleDescriptionH, static_cast<ItemCount>(numberOfSamples),
                                    static_cast<MediaSampleFlags>(static_cast<UInt16>(sampleFlags)), &decodeTime);
  if (err == noErr && sampleTime) *sampleTime = static_cast<TimeValue>(decodeTime);
  return err;
}

OSErr AddMovieResource(Movie theMovie, short resRefNum, short* resId, ConstStr255Param /*resName*/) {
  if (resId) *resId = 0;
  if (!RecordOf(theMovie)) return SetMoviesError(invalidMovie);
  DataHandler storage = nullptr;
  // Fails for a number that is not open and for a file opened for reading, since neither has a
  // storage to write to.
  if (OSErr err = CreatedMovieFileStorage(resRefNum, &storage); err != noErr) return SetMoviesError(err);
  return AddMovieToStorage(theMovie, storage);
}

UserData GetMovieUserData(Movie theMovie) {
  MovieRecord* movie = RecordOf(theMovie);
  if (!movie) {
    SetMoviesError(invalidMovie);
    return nullptr;
  }
  // The handle is the address of a field inside the record, and that field points back to the
  // record. It is set up once, so later calls give the same handle, which is valid no longer than
  // the movie.
  if (!movie->userDataMaster) {
    movie->userDataMaster = movie;
    RegisterHandle(&movie->userDataMaster);
  }
  SetMoviesError(noErr);
  return reinterpret_cast<UserData>(&movie->userDataMaster);
}

// Keeps one text per language under each type: a language already there is replaced, a new one is
// added at the end.
OSErr AddUserDataText(UserData theUserData, Handle data, OSType udType, long index, short itlRegionTag) {
  // Liveness is checked before the handle is dereferenced, since a stale one would point into a
  // freed record.
  if (!theUserData || !IsLiveHandle(theUserData)) return SetMoviesError(invalidMovie);
  auto* movie = static_cast<MovieRecord*>(*reinterpret_cast<void**>(theUserData));
  if (!data || !*data) return SetMoviesError(nilHandleErr);
  const Size length = GetHandleSize(data);
  if (index < 1 || length > 0xFFFF) return SetMoviesError(paramErr);
  try {
    auto item = std::find_if(movie->userData.begin(), movie->userData.end(),
                             [udType](const UserDataItem& i) { return i.type == udType; });
    if (item == movie->userData.end()) {
      // The first text of a new type must have index 1; refusing here, before the insertion,
      // leaves no empty item behind.
      if (index != 1) return SetMoviesError(paramErr);
      movie->userData.push_back({udType, {}});
      item = movie->userData.end() - 1;
    }
    // The bytes are copied, so the caller keeps its handle and may change or dispose of it.
    UserDataText text{static_cast<UInt16>(itlRegionTag), std::string(*data, static_cast<std::size_t>(length))};
    auto same = std::find_if(item->texts.begin(), item->texts.end(),
                             [&](const UserDataText& t) { return t.language == text.language; });
    if (same != item->texts.end()) {
      *same = std::move(text);
    } else if (static_cast<std::size_t>(index) <= item->texts.size() + 1) {
      // The index only bounds the addition and does not choose the place: with two texts present,
      // 1 to 3 all append and 4 is refused.
      item->texts.push_back(std::move(text));
    } else {
      return SetMoviesError(paramErr);
    }
  } catch (const std::bad_alloc&) {
    return SetMoviesError(memFullErr);
  }
  return SetMoviesError(noErr);
}
