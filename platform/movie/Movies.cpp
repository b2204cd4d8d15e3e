// Movie Toolbox calls on the in-memory movie: tracks, media, samples, edits, times.
#include "platform/Movies.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "HandleRegistry.h"
#include "MovieModel.h"
#include "SampleDescription.h"
#include "StartState.h"

using namespace quorvel::movie;

namespace quorvel::movie {

UInt64 TrackRecord::Duration() const {
  UInt64 total = 0;
  for (const Edit& e : edits) total += e.trackDuration;
  return total;
}

// Places an edit at a track time and moves what follows later by the new edit's length. The walk
// stops at the first edit that ends after start, so a start on a boundary inserts between two
// edits without splitting. With edits of 100 and 50 units and start 120, the second is cut into 20
// and 30 and the new edit goes between them.
void InsertEdit(TrackRecord* track, UInt64 start, const Edit& edit) {
  std::vector<Edit>& edits = track->edits;
  UInt64 at = 0;
  auto it = edits.begin();
  while (it != edits.end() && at + it->trackDuration <= start) {
    at += it->trackDuration;
    ++it;
  }
  if (it == edits.end()) {
    if (start > at) edits.push_back({start - at, -1, fixed1});  // a gap before the new edit
    edits.push_back(edit);
  } else {
    if (start > at) {
      // Split the edit that spans the insertion point; its second part continues where the
      // first one stops.
      Edit tail = *it;
      UInt64 head = start - at;
      it->trackDuration = head;
      tail.trackDuration -= head;
      // A gap keeps its -1, but a media edit must skip what its first part already plays,
      // converted from movie to media units and scaled by the rate. A head of 300 in a 600 movie
      // is 15000 units further on in a 30000 media at rate 1.0.
      if (tail.mediaTime >= 0) {
        tail.mediaTime +=
            Rescale(static_cast<SInt64>(head), static_cast<SInt64>(track->media->timeScale) * SInt64(tail.rate),
                    static_cast<SInt64>(track->movie->timeScale) * 65536);
      }
      // insert may move the elements, so the iterator is taken afresh; it now points at the second
      // part, and the new edit goes in front of it.
      it = edits.insert(it + 1, tail);
    }
    edits.insert(it, edit);
  }
}

// Has to run before the sample is added to the table, because a count of 0 marks the first sample.
// Samples arrive in decode order, so start and end are tracked as minimum and maximum: displays at
// 100, 400 and 200, each 100 long, give a start of 100 and an end of 500.
void NoteDisplay(MediaRecord* media, SInt64 display, SInt64 duration) {
  // The display ends with the last displayed sample, shown for its own duration; the value
  // is fixed here, so lengthening decode durations later does not move it.
  if (media->samples.count() == 0 || display < media->displayStart) media->displayStart = display;
  if (media->samples.count() == 0 || display >= media->lastDisplay) {
    media->lastDisplay = display;
    media->displayEnd = display + duration;
  }
}

// Tracks play side by side, so the longest one decides; a movie without tracks gives 0.
UInt64 MovieRecord::Duration() const {
  UInt64 longest = 0;
  for (const auto& track : tracks) longest = std::max(longest, track->Duration());
  return longest;
}

}  // namespace quorvel::movie

namespace {

constexpr SInt64 kU32Max = std::numeric_limits<UInt32>::max();
constexpr SInt64 kTimeValueMax = std::numeric_limits<TimeValue>::max();

// Only takes the handles out of the registry; the records belong to the unique_ptr in the movie's
// track list and are freed by the caller afterwards. The handles are addresses of fields inside
// those records, so this has to come first.
void DisposeTrack(TrackRecord* track) {
  if (track->media) UnregisterHandle(&track->media->master);
  UnregisterHandle(&track->master);
}

// Finds the 'stsd' entry for a description, adding one only when it differs from all so far.
OSErr DescriptionIndexFor(MediaRecord* media, SampleDescriptionHandle handle, UInt32* index) {
  // Without a description the samples share the one used last; indexes count from 1, so 0 means
  // that none has been used yet.
  if (!handle) {
    if (media->currentDescription == 0) return paramErr;
    *index = media->currentDescription;
    return noErr;
  }
  DescriptionView native;
  if (OSErr err = DescriptionBytes(media->mediaType, reinterpret_cast<Handle>(handle), &native); err != noErr) {
    return err;
  }
  // Compared in place: a recording passes the same description with every sample, so the
  // usual case copies nothing.
  if (media->currentDescription != 0 && media->lastNative.size() == native.size &&
      std::memcmp(media->lastNative.data(), native.data, native.size) == 0) {
    *index = media->currentDescription;
    return noErr;
  }
  std::vector<UInt8> nativeBytes(native.data, native.data + native.size);
  std::vector<UInt8> entry;
  if (OSErr err = DescriptionEntry(media->mediaType, nativeBytes, &entry); err != noErr) return err;
  // The search compares finished entries, so two native descriptions that differ only in bytes the
  // entry does not keep, such as the reserved ones, share one index.
  auto found = std::find(media->descriptions.begin(), media->descriptions.end(), entry);
  if (found == media->descriptions.end()) {
    media->descriptions.push_back(std::move(entry));
    found = media->descriptions.end() - 1;
  }
  *index = static_cast<UInt32>(found - media->descriptions.begin()) + 1;
  media->lastNative = std::move(nativeBytes);
  return noErr;
}

}  // namespace

OSErr EnterMovies(void) {
  // Starts nothing itself: it only reports whether the media layer is already running.
  return SetMoviesError(quorvel::core::MediaLayerStarted() ? OSErr(noErr) : OSErr(movieToolboxUninitialized));
}

void ExitMovies(void) { SetMoviesError(noErr); }

// Arithmetic only: it leaves GetMoviesError alone.
Fixed FixRatio(short numer, short denom) {
  // A zero denominator saturates by the sign of numer, and 0/0 counts as positive. Otherwise the
  // product is formed in 64 bits and the quotient is cut toward zero: 1/3 gives 21845, -1/3 gives
  // -21845.
  if (denom == 0) return numer >= 0 ? 0x7FFFFFFF : static_cast<Fixed>(0x80000000u);
  return static_cast<Fixed>((static_cast<SInt64>(numer) * 65536) / denom);
}

void DisposeMovie(Movie theMovie) {
  MovieRecord* movie = RecordOf(theMovie);
  if (!movie) {
    SetMoviesError(invalidMovie);
    return;
  }
  for (auto& track : movie->tracks) DisposeTrack(track.get());
  if (movie->userDataMaster) UnregisterHandle(&movie->userDataMaster);
  UnregisterHandle(theMovie);
  delete movie;
  SetMoviesError(noErr);
}

Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, short trackVolume) {
  MovieRecord* movie = RecordOf(theMovie);
  if (!movie) {
    SetMoviesError(invalidMovie);
    return nullptr;
  }
  auto track = std::make_unique<TrackRecord>();
  track->movie = movie;
  // One past the highest: a disposed track leaves a gap that no new track may fill twice.
  UInt32 id = 1;
  for (const auto& t : movie->tracks) id = std::max(id, t->trackId + 1);
  track->trackId = id;
  track->width = width;
  track->height = height;
  track->volume = trackVolume;
  // Moving the unique_ptr into the list below does not move the record, so the handle stays good.
  Track handle = HandleOf(track.get());
  RegisterHandle(handle);
  movie->tracks.push_back(std::move(track));
  SetMoviesError(noErr);
  return handle;
}

void DisposeMovieTrack(Track theTrack) {
  TrackRecord* track = RecordOf(theTrack);
  if (!track || !track->movie) {
    SetMoviesError(invalidTrack);
    return;
  }
  auto& tracks = track->movie->tracks;
  auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.get() == track; });
  if (it == tracks.end()) {
    SetMoviesError(invalidTrack);
    return;
  }
  DisposeTrack(track);
  tracks.erase(it);
  SetMoviesError(noErr);
}

// The first check that fails sets the error, and nothing is created until all have passed.
Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType /*dataRefType*/) {
  TrackRecord* track = RecordOf(theTrack);
  OSErr err = noErr;
  if (!track) {
    err = invalidTrack;
  } else if (track->media) {
    err = paramErr;  // a track has one media
  } else if (mediaType != VideoMediaType && mediaType != SoundMediaType) {
    err = cantFindHandler;
  } else if (timeScale <= 0) {
    err = paramErr;
  } else if (dataRef) {
    err = featureUnsupported;  // sample data always goes into the movie's own file
  }
  if (err != noErr) {
    SetMoviesError(err);
    return nullptr;
  }
  track->media = std::make_unique<MediaRecord>();
  track->media->track = track;
  track->media->mediaType = mediaType;
  track->media->timeScale = timeScale;
  Media handle = HandleOf(track->media.get());
  RegisterHandle(handle);
  SetMoviesError(noErr);
  return handle;
}

Track GetMediaTrack(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  SetMoviesError(media ? noErr : invalidMedia);
  return media ? HandleOf(media->track) : nullptr;
}

Movie GetTrackMovie(Track theTrack) {
  TrackRecord* track = RecordOf(theTrack);
  SetMoviesError(track ? noErr : invalidTrack);
  return track ? HandleOf(track->movie) : nullptr;
}

TimeScale GetMediaTimeScale(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  SetMoviesError(media ? noErr : invalidMedia);
  return media ? media->timeScale : 0;
}

TimeScale GetMovieTimeScale(Movie theMovie) {
  MovieRecord* movie = RecordOf(theMovie);
  SetMoviesError(movie ? noErr : invalidMovie);
  return movie ? movie->timeScale : 0;
}

// Editing needs no preparation here: samples go to the file as they arrive, with or
// without an open edit session.
OSErr BeginMediaEdits(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  if (!media) return SetMoviesError(invalidMedia);
  media->editing = true;
  return SetMoviesError(noErr);
}

OSErr EndMediaEdits(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  if (!media) return SetMoviesError(invalidMedia);
  media->editing = false;
  return SetMoviesError(noErr);
}

// Adds numberOfSamples equal samples in one call. The arguments are checked first, then the
// description gets its index, then the storage takes the bytes, and only after that do the sample
// table and the display times change, so a failed write leaves the table as it was.
OSErr AddMediaSample2(Media theMedia, const UInt8* dataIn, ByteCount size, TimeValue64 decodeDurationPerSample,
                      TimeValue64 displayOffset, SampleDescriptionHandle sampleDescriptionH, ItemCount numberOfSamples,
                      MediaSampleFlags sampleFlags, TimeValue64* sampleDecodeTimeOut) {
  MediaRecord* media = RecordOf(theMedia);
  if (!media) return SetMoviesError(invalidMedia);
  if (!media->track->movie->storage) return SetMoviesError(dataNotOpenForWrite);  // a movie read from a file
  MovieStorage& storage = *media->track->movie->storage;
  if (storage.closed()) return SetMoviesError(dataAlreadyClosed);
  if (storage.failure() != noErr) return SetMoviesError(storage.failure());

  // The bytes must divide evenly: 4096 bytes for 4 samples makes 1024 each. A size of 0 is
  // accepted, even with a null dataIn, and gives empty samples.
  if (numberOfSamples == 0 || size % numberOfSamples != 0 || (!dataIn && size > 0)) {
    return SetMoviesError(paramErr);
  }
  const ByteCount sampleSize = size / numberOfSamples;
  SampleTable& table = media->samples;
  // Sizes and the running sample count are stored in 32 bits. The room left is found by
  // subtraction, so the test itself cannot overflow.
  if (sampleSize > static_cast<ByteCount>(kU32Max) ||
      numberOfSamples > static_cast<ItemCount>(kU32Max - table.count())) {
    return SetMoviesError(paramErr);
  }
  if (decodeDurationPerSample < 0 || decodeDurationPerSample > kU32Max) return SetMoviesError(invalidDuration);
  // Display offsets are non-negative: the first displayed frame is then found by the edit
  // list alone, which every reader honours.
  if (displayOffset < 0 || displayOffset > std::numeric_limits<SInt32>::max()) return SetMoviesError(paramErr);

  UInt32 descriptionIndex = 0;
  const std::size_t descriptionsBefore = media->descriptions.size();
  if (OSErr err = DescriptionIndexFor(media, sampleDescriptionH, &descriptionIndex); err != noErr) {
    return SetMoviesError(err);
  }
  UInt64 offset = 0;
  const bool sync = (sampleFlags & mediaSampleNotSync) == 0;
  const bool droppable = (sampleFlags & mediaSampleDroppable) != 0;
  // The batch describes the samples to the storage before the table knows them; its decode
  // duration is therefore the decode time of the first new sample.
  const SampleBatch batch{media,
                          table.decodeDuration(),
                          UInt32(numberOfSamples),
                          UInt32(sampleSize),
                          UInt32(decodeDurationPerSample),
                          SInt32(displayOffset),
                          sync,
                          droppable,
                          descriptionIndex};
  if (OSErr err = storage.AppendSampleData(dataIn, size, &offset, &batch); err != noErr) {
    media->descriptions.resize(descriptionsBefore);
    return SetMoviesError(err);
  }
  media->currentDescription = descriptionIndex;

  const SInt64 decodeTime = static_cast<SInt64>(table.decodeDuration());
  // Each Append advances decodeDuration, so it must come after NoteDisplay, which needs the
  // sample's own decode time. With 500 units in the table, three samples of 100 decode at 500, 600
  // and 700, and the caller gets 500.
  for (ItemCount i = 0; i < numberOfSamples; ++i) {
    NoteDisplay(media, static_cast<SInt64>(table.decodeDuration()) + displayOffset, decodeDurationPerSample);
    table.Append({offset + i * sampleSize, static_cast<UInt32>(sampleSize),
                  static_cast<UInt32>(decodeDurationPerSample), static_cast<SInt32>(displayOffset), sync, droppable,
                  descriptionIndex});
  }
  if (sampleDecodeTimeOut) *sampleDecodeTimeOut = decodeTime;
  return SetMoviesError(noErr);
}

OSErr ExtendMediaDecodeDurationToDisplayEndTime(Media theMedia, Boolean* mediaChanged) {
  if (mediaChanged) *mediaChanged = false;
  MediaRecord* media = RecordOf(theMedia);
  if (!media) return SetMoviesError(invalidMedia);
  SampleTable& table = media->samples;
  // The display time line starts at the first displayed sample (GetMediaDisplayEndTime):
  // with display offsets the decode time line reaches its end while the composition times,
  // later by the earliest offset, are still that much short of theirs. Extending to the
  // composition end instead would make the media outlast its display by the reorder delay.
  SInt64 gap = media->displayEnd - media->displayStart - static_cast<SInt64>(table.decodeDuration());
  // With displays from 100 to 500 over a decode duration of 300 the gap is 100, and the last
  // sample grows by that much. A second call then finds no gap and reports no change.
  if (table.count() == 0 || gap <= 0) return SetMoviesError(noErr);
  // The sum is checked in 64 bits here because ExtendLastDuration adds in 32 bits without a check
  // of its own.
  if (static_cast<SInt64>(table.durations().back().value) + gap > kU32Max) return SetMoviesError(invalidDuration);
  table.ExtendLastDuration(static_cast<UInt32>(gap));
  if (mediaChanged) *mediaChanged = true;
  return SetMoviesError(noErr);
}

TimeValue64 GetMediaDecodeDuration(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  SetMoviesError(media ? noErr : invalidMedia);
  return media ? static_cast<TimeValue64>(media->samples.decodeDuration()) : 0;
}

TimeValue64 GetMediaDisplayStartTime(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  SetMoviesError(media ? noErr : invalidMedia);
  return 0;  // the display time line starts at the first displayed frame
}

TimeValue64 GetMediaDisplayEndTime(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  SetMoviesError(media ? noErr : invalidMedia);
  if (!media || media->samples.count() == 0) return 0;
  return media->displayEnd - media->displayStart;
}

TimeValue64 GetMediaDisplayDuration(Media theMedia) {
  return GetMediaDisplayEndTime(theMedia) - GetMediaDisplayStartTime(theMedia);
}

long GetMediaSampleCount(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  SetMoviesError(media ? noErr : invalidMedia);
  return media ? static_cast<long>(media->samples.count()) : 0;
}

long GetMovieTrackCount(Movie theMovie) {
  MovieRecord* movie = RecordOf(theMovie);
  SetMoviesError(movie ? noErr : invalidMovie);
  return movie ? static_cast<long>(movie->tracks.size()) : 0;
}

Track GetMovieIndTrack(Movie theMovie, long index) {
  MovieRecord* movie = RecordOf(theMovie);
  if (!movie) {
    SetMoviesError(invalidMovie);
    return nullptr;
  }
  if (index < 1 || static_cast<std::size_t>(index) > movie->tracks.size()) {
    SetMoviesError(badTrackIndex);
    return nullptr;
  }
  SetMoviesError(noErr);
  return HandleOf(movie->tracks[static_cast<std::size_t>(index) - 1].get());
}

Track GetMovieIndTrackType(Movie theMovie, long index, OSType trackType, long flags) {
  MovieRecord* movie = RecordOf(theMovie);
  if (!movie) {
    SetMoviesError(invalidMovie);
    return nullptr;
  }
  // index counts only the matching tracks, from 1: in video, sound, sound, the second sound track
  // is the third of the movie. Without movieTrackMediaType in flags every track matches. An index
  // below 1 is never reached and ends in badTrackIndex.
  long seen = 0;
  for (auto& track : movie->tracks) {
    const bool matches = (flags & movieTrackMediaType) == 0 || (track->media && track->media->mediaType == trackType);
    if (matches && ++seen == index) {
      SetMoviesError(noErr);
      return HandleOf(track.get());
    }
  }
  SetMoviesError(badTrackIndex);
  return nullptr;
}

Media GetTrackMedia(Track theTrack) {
  TrackRecord* track = RecordOf(theTrack);
  if (!track) {
    SetMoviesError(invalidTrack);
    return nullptr;
  }
  SetMoviesError(track->media ? noErr : invalidMedia);
  return track->media ? HandleOf(track->media.get()) : nullptr;
}

void GetMediaHandlerDescription(Media theMedia, OSType* mediaType, Str255 creatorName, OSType* creatorManufacturer) {
  MediaRecord* media = RecordOf(theMedia);
  // Outputs are optional, and those given are filled even for an invalid media, with zeros. The
  // name is a Pascal string, so a length byte of 0 makes it empty.
  if (mediaType) *mediaType = media ? media->mediaType : 0;
  if (creatorName) creatorName[0] = 0;
  if (creatorManufacturer) *creatorManufacturer = 0;
  SetMoviesError(media ? noErr : invalidMedia);
}

short GetTrackVolume(Track theTrack) {
  TrackRecord* track = RecordOf(theTrack);
  SetMoviesError(track ? noErr : invalidTrack);
  return track ? track->volume : 0;
}

TimeValue GetMediaDuration(Media theMedia) {
  MediaRecord* media = RecordOf(theMedia);
  SetMoviesError(media ? noErr : invalidMedia);
  if (!media) return 0;
  // TimeValue has 32 bits, so longer media are reported at the limit; GetMediaDecodeDuration gives
  // the full value.
  return static_cast<TimeValue>(std::min<UInt64>(media->samples.decodeDuration(), INT32_MAX));
}

TimeValue GetTrackDuration(Track theTrack) {
  TrackRecord* track = RecordOf(theTrack);
  SetMoviesError(track ? noErr : invalidTrack);
  return track ? static_cast<TimeValue>(std::min<UInt64>(track->Duration(), kTimeValueMax)) : 0;
}

TimeValue GetMovieDuration(Movie theMovie) {
  MovieRecord* movie = RecordOf(theMovie);
  SetMoviesError(movie ? noErr : invalidMovie);
  return movie ? static_cast<TimeValue>(std::min<UInt64>(movie->Duration(), kTimeValueMax)) : 0;
}

// Turns a stretch of the media's display time into one edit of the track. A trackStart of -1
// appends, and one past the end makes InsertEdit put a gap first. The checks come before any
// change, so a refused call leaves the edit list alone.
OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate) {
  TrackRecord* track = RecordOf(theTrack);
  if (!track) return SetMoviesError(invalidTrack);
  if (!track->media) return SetMoviesError(invalidMedia);
  const MediaRecord& media = *track->media;
  if (trackStart < -1) return SetMoviesError(invalidTime);
  if (mediaDuration < 0) return SetMoviesError(invalidDuration);
  if (mediaRate <= 0) return SetMoviesError(badEditList);
  if (mediaDuration == 0) return SetMoviesError(noErr);

  // mediaTime counts on the display time line (0 = first displayed frame, -1 = an empty edit);
  // the edit list counts in composition time, which starts displayStart earlier.
  const SInt64 displayDuration = media.samples.count() ? media.displayEnd - media.displayStart : 0;
  // An empty edit has no media behind it, so only its duration counts and it may be inserted
  // before the first sample exists. The sum is taken in 64 bits, since two large TimeValues could
  // overflow.
  if (mediaTime < -1 || (mediaTime >= 0 && SInt64(mediaTime) + mediaDuration > displayDuration)) {
    return SetMoviesError(invalidTime);
  }
  const SInt64 movieScale = track->movie->timeScale;
  const SInt64 mediaScale = media.timeScale;
  Edit edit;
  edit.mediaTime = mediaTime == -1 ? -1 : media.displayStart + mediaTime;
  edit.rate = mediaRate;
  // Faster playback takes less track time: 3000 units of a 30000 media in a 600 movie last 60 at
  // rate 1.0 and 30 at rate 2.0. At least 1 is kept, so that a very short stretch does not round
  // away to an edit of no length.
  edit.trackDuration = static_cast<UInt64>(
      std::max<SInt64>(1, Rescale(mediaDuration, movieScale * 65536, mediaScale * SInt64(mediaRate))));

  InsertEdit(track, trackStart == -1 ? track->Duration() : static_cast<UInt64>(trackStart), edit);
  return SetMoviesError(noErr);
}
