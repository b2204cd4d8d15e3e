// Opening movie files: the file reference numbers of OpenMovieFile, NewMovieFromFile (a
// movie file read into the movie model, or a sound file imported as a one-track movie), and
// whether a movie so made is an imported sound.
#include "MovieFileTable.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "FileByteStream.h"
#include "HandleRegistry.h"
#include "MovieModel.h"
#include "MovieReader.h"
#include "StartState.h"
#include "platform/Movies.h"
#include "sound/SoundImport.h"

namespace quorvel::movie {

SampleSource::~SampleSource() = default;

OSErr SampleSource::ReadAt(UInt64 offset, void* buffer, std::size_t size) const {
  std::size_t got = 0;
  if (os::Status status = file_.ReadAt(offset, buffer, size, &got); !status.ok()) return status.ToOSErr();
  return got < size ? OSErr(eofErr) : OSErr(noErr);
}

namespace {

// A file open for reading (OpenMovieFile), or a movie file being written (CreateMovieFile,
// whose storage is then set).
struct OpenFile {
  os::File file;
  std::string path;
  DataHandler storage = nullptr;
};

std::mutex& FilesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<short, OpenFile>& Files() {
  static std::map<short, OpenFile> files;
  return files;
}

}  // namespace

// Top-level atoms that start a movie file; a file that starts with anything else is taken
// as a sound file.
bool StartsLikeMovie(ByteStream& stream) {
  UInt64 size = 0;
  if (stream.GetSize(&size) != noErr || size < 8) return false;
  UInt8 header[8];
  if (stream.Seek(0) != noErr || stream.Read(header, sizeof header) != noErr) return false;
  switch (LoadU32(header + 4)) {
    case FOUR_CHAR_CODE("ftyp"):
    case FOUR_CHAR_CODE("moov"):
    case FOUR_CHAR_CODE("mdat"):
    case FOUR_CHAR_CODE("wide"):
    case FOUR_CHAR_CODE("free"):
    case FOUR_CHAR_CODE("skip"):
    case FOUR_CHAR_CODE("pnot"):
    case FOUR_CHAR_CODE("junk"):
    case FOUR_CHAR_CODE("uuid"):
      return true;
    default:
      return false;
  }
}

namespace {

// The first description of a media with its data reference index set to 1, the only data
// reference the files we write have.
std::vector<UInt8> SelfReferencing(std::vector<UInt8> entry) {
  if (entry.size() >= 16) StoreU16(entry.data() + 14, 1);
  return entry;
}

MovieRecord* NewRecord(TimeScale timeScale) {
  auto* movie = new MovieRecord;
  movie->timeScale = timeScale;
  movie->creationTime = MacEpochNow();
  return movie;
}

TrackRecord* AddTrack(MovieRecord* movie, OSType mediaType, TimeScale mediaScale) {
  auto track = std::make_unique<TrackRecord>();
  track->movie = movie;
  track->trackId = static_cast<UInt32>(movie->tracks.size()) + 1;
  track->media = std::make_unique<MediaRecord>();
  track->media->track = track.get();
  track->media->mediaType = mediaType;
  track->media->timeScale = mediaScale;
  movie->tracks.push_back(std::move(track));
  return movie->tracks.back().get();
}

void RegisterMovie(MovieRecord* movie, Movie* out) {
  for (auto& track : movie->tracks) {
    RegisterHandle(HandleOf(track.get()));
    RegisterHandle(HandleOf(track->media.get()));
  }
  *out = HandleOf(movie);
  RegisterHandle(*out);
}

// The media's display bounds: without display offsets they are its decode times.
void SetDisplayBounds(MediaRecord* media) {
  const SampleTable& table = media->samples;
  if (!table.anyDisplayOffset()) {
    media->displayStart = 0;
    media->lastDisplay = 0;
    media->displayEnd = static_cast<SInt64>(table.decodeDuration());
    return;
  }
  SampleTable::Cursor cursor(table);
  SampleRef s;
  bool first = true;
  while (cursor.Next(&s)) {
    SInt64 display = static_cast<SInt64>(s.decodeTime) + s.displayOffset;
    if (first || display < media->displayStart) media->displayStart = display;
    if (first || display >= media->lastDisplay) {
      media->lastDisplay = display;
      media->displayEnd = display + s.duration;
    }
    first = false;
  }
}

OSErr MovieFromInfo(MovieInfo& info, const std::shared_ptr<SampleSource>& source, MovieRecord** out) {
  std::unique_ptr<MovieRecord> movie(NewRecord(static_cast<TimeScale>(info.timeScale)));
  if (info.timeScale > static_cast<UInt32>(INT32_MAX)) return badPublicMovieAtom;
  for (TrackInfo& t : info.tracks) {
    if (t.mediaTimeScale > static_cast<UInt32>(INT32_MAX)) return badPublicMovieAtom;
    TrackRecord* track = AddTrack(movie.get(), t.mediaType, static_cast<TimeScale>(t.mediaTimeScale));
    track->trackId = t.trackId != 0 ? t.trackId : track->trackId;
    track->width = t.width;
    track->height = t.height;
    track->volume = t.volume;
    MediaRecord* media = track->media.get();
    media->samples = std::move(t.table);
    for (const SampleDescriptionInfo& d : t.descriptions) media->descriptions.push_back(SelfReferencing(d.entry));
    media->currentDescription = media->descriptions.empty() ? 0 : 1;
    if (t.selfContained) media->source = source;  // data in other files stays out of reach
    SetDisplayBounds(media);
    for (const EditInfo& e : t.edits) track->edits.push_back({e.trackDuration, e.mediaTime, e.rate});
    if (t.edits.empty() && media->samples.count() > 0) {
      // No edit list: the whole media plays from the start of the track.
      const SInt64 duration = static_cast<SInt64>(media->samples.decodeDuration());
      track->edits.push_back(
          {static_cast<UInt64>(Rescale(duration, movie->timeScale, media->timeScale)), media->displayStart, fixed1});
    }
  }
  for (UserDataTextInfo& t : info.userData) {
    auto item = std::find_if(movie->userData.begin(), movie->userData.end(),
                             [&](const UserDataItem& i) { return i.type == t.type; });
    if (item == movie->userData.end()) item = movie->userData.insert(movie->userData.end(), {t.type, {}});
    item->texts.push_back({t.language, std::move(t.text)});
  }
  *out = movie.release();
  return noErr;
}

// An imported sound file as a movie with one sound track: its time scale is the sample
// rate, so the track's duration counts sample frames.
OSErr MovieFromSound(sound::ImportedSound& sound, MovieRecord** out) {
  if (sound.sampleRate == 0 || sound.sampleRate > static_cast<UInt32>(INT32_MAX) || sound.description.size() < 16 ||
      !sound.dataFile.IsOpen()) {
    return invalidMovie;
  }
  const auto rate = static_cast<TimeScale>(sound.sampleRate);
  std::unique_ptr<MovieRecord> movie(NewRecord(rate));
  movie->importedSound = true;
  TrackRecord* track = AddTrack(movie.get(), SoundMediaType, rate);
  track->volume = 0x0100;
  MediaRecord* media = track->media.get();
  media->descriptions.push_back(SelfReferencing(sound.description));
  media->currentDescription = 1;
  media->source = std::make_shared<SampleSource>(std::move(sound.dataFile));

  // Uncompressed sound is stored as QuickTime does: one media sample per frame.
  const bool pcm = [&] {
    switch (sound.format) {
      case FOUR_CHAR_CODE("raw "):
      case FOUR_CHAR_CODE("twos"):
      case FOUR_CHAR_CODE("sowt"):
      case FOUR_CHAR_CODE("in24"):
      case FOUR_CHAR_CODE("in32"):
      case FOUR_CHAR_CODE("fl32"):
      case FOUR_CHAR_CODE("fl64"):
      case FOUR_CHAR_CODE("lpcm"):
      case FOUR_CHAR_CODE("ulaw"):
      case FOUR_CHAR_CODE("alaw"):
        return true;
      default:
        return false;
    }
  }();
  SampleTable& table = media->samples;
  for (const sound::ImportedPacket& p : sound.packets) {
    if (p.duration == 0 || p.size == 0) return invalidMovie;
    if (table.count() > UINT32_MAX - p.duration) return invalidMovie;
    if (pcm) {
      if (p.size % p.duration != 0) return invalidMovie;
      table.AppendRun(p.offset, p.size / p.duration, 1, p.duration, 1);
    } else {
      table.Append({p.offset, p.size, p.duration, 0, true, false, 1});
    }
  }
  SetDisplayBounds(media);
  const SInt64 total = static_cast<SInt64>(table.decodeDuration());
  SInt64 start = std::clamp<SInt64>(sound.mediaStart, 0, total);
  SInt64 playable = sound.playableDuration > 0 ? std::min(sound.playableDuration, total - start) : total - start;
  if (playable > 0) track->edits.push_back({static_cast<UInt64>(playable), start, fixed1});
  *out = movie.release();
  return noErr;
}

}  // namespace

OSErr RegisterCreatedMovieFile(DataHandler storage, const std::string& path, short* resRefNum) {
  std::lock_guard<std::mutex> lock(FilesMutex());
  auto& files = Files();
  short number = 1;
  while (files.count(number) != 0 && number < SHRT_MAX) ++number;
  if (files.count(number) != 0) return tmfoErr;
  files[number] = {os::File(), path, storage};
  *resRefNum = number;
  return noErr;
}

OSErr CreatedMovieFileStorage(short resRefNum, DataHandler* storage) {
  std::lock_guard<std::mutex> lock(FilesMutex());
  auto it = Files().find(resRefNum);
  if (it == Files().end()) return rfNumErr;
  if (!it->second.storage) return wrPermErr;
  *storage = it->second.storage;
  return noErr;
}

OSErr ReadMovieFile(const std::string& path, const os::File& file, MovieRecord** out) {
  *out = nullptr;
  os::File reader;
  os::File data;
  if (os::Status status = file.Duplicate(&reader); !status.ok()) return status.ToOSErr();
  if (os::Status status = file.Duplicate(&data); !status.ok()) return status.ToOSErr();
  std::unique_ptr<FileByteStream> stream = FileByteStream::Adopt(std::move(reader));
  auto source = std::make_shared<SampleSource>(std::move(data));
  if (StartsLikeMovie(*stream)) {
    MovieInfo info;
    OSErr err = ReadMovie(*stream, &info, false);
    if (err == eofErr) err = badPublicMovieAtom;  // the file ends inside what it declares
    if (err != noErr) return err;
    return MovieFromInfo(info, source, out);
  }
  sound::ImportedSound sound;
  if (OSErr err = sound::ImportSoundFile(path.c_str(), &sound); err != noErr) return err;
  return MovieFromSound(sound, out);
}

OSErr MovieFromImportedSound(sound::ImportedSound& sound, Movie* out) {
  *out = nullptr;
  MovieRecord* movie = nullptr;
  if (OSErr err = MovieFromSound(sound, &movie); err != noErr) return err;
  RegisterMovie(movie, out);
  return noErr;
}

OSErr OpenRegularFile(const std::string& path, os::File* out) {
  *out = os::File();
  // Opened without waiting, so that a FIFO (whose open would wait for a writer) or a device
  // is seen for what it is and refused, never read.
  os::File file;
  os::Kind kind = os::Kind::missing;
  if (os::Status status = os::OpenForReading(path, &file, &kind); !status.ok()) return status.ToOpenErr();
  if (kind != os::Kind::regular) return fnfErr;  // a directory, a FIFO or a device holds no movie file
  // A movie that is being recorded is locked by its writer: it is not read until finished.
  bool busy = false;
  if (os::Status status = file.TryLock(os::File::Lock::shared, &busy); status.ok() && busy) return fBsyErr;
  *out = std::move(file);
  return noErr;
}

OSErr MovieOfFile(const std::string& path, Movie* out) {
  *out = nullptr;
  os::File file;
  if (OSErr err = OpenRegularFile(path, &file); err != noErr) return err;
  MovieRecord* movie = nullptr;
  OSErr err = ReadMovieFile(path, file, &movie);
  file = os::File();
  if (err != noErr) return err;
  RegisterMovie(movie, out);
  return noErr;
}

}  // namespace quorvel::movie

using namespace quorvel::movie;
namespace os = quorvel::os;

OSErr OpenMovieFile(const FSSpec* fileSpec, short* resRefNum, SInt8 /*permission*/) {
  if (resRefNum) *resRefNum = 0;
  if (!quorvel::core::MediaLayerStarted()) return SetMoviesError(movieToolboxUninitialized);
  if (!fileSpec || !resRefNum) return SetMoviesError(paramErr);
  if (fileSpec->name[0] == 0) return SetMoviesError(bdNamErr);
  std::string path(reinterpret_cast<const char*>(fileSpec->name + 1), fileSpec->name[0]);
  os::File file;
  if (OSErr err = OpenRegularFile(path, &file); err != noErr) return SetMoviesError(err);
  std::lock_guard<std::mutex> lock(FilesMutex());
  auto& files = Files();
  short number = 1;
  while (files.count(number) != 0 && number < SHRT_MAX) ++number;
  if (files.count(number) != 0) return SetMoviesError(tmfoErr);
  files[number] = {std::move(file), path};
  *resRefNum = number;
  return SetMoviesError(noErr);
}

OSErr CloseMovieFile(short resRefNum) {
  std::lock_guard<std::mutex> lock(FilesMutex());
  auto it = Files().find(resRefNum);
  if (it == Files().end()) return SetMoviesError(rfNumErr);
  OSErr err = noErr;
  if (it->second.storage) {
    err = CloseMovieStorage(it->second.storage);
  }
  Files().erase(it);
  return SetMoviesError(err);
}

OSErr NewMovieFromFile(Movie* theMovie, short resRefNum, short* /*resId*/, StringPtr /*resName*/,
                       short /*newMovieFlags*/, Boolean* dataRefWasChanged) {
  if (theMovie) *theMovie = nullptr;
  if (dataRefWasChanged) *dataRefWasChanged = false;
  if (!quorvel::core::MediaLayerStarted()) return SetMoviesError(movieToolboxUninitialized);
  if (!theMovie) return SetMoviesError(paramErr);
  std::string path;
  os::File file;
  {
    std::lock_guard<std::mutex> lock(FilesMutex());
    auto it = Files().find(resRefNum);
    if (it == Files().end()) return SetMoviesError(rfNumErr);
    if (it->second.storage) return SetMoviesError(permErr);  // being written
    // A handle of its own, so that a CloseMovieFile meanwhile closes nothing in use here.
    if (os::Status status = it->second.file.Duplicate(&file); !status.ok()) return SetMoviesError(status.ToOSErr());
    path = it->second.path;
  }
  MovieRecord* movie = nullptr;
  OSErr err = noErr;
  try {
    err = ReadMovieFile(path, file, &movie);
  } catch (const std::bad_alloc&) {
    err = memFullErr;
  }
  if (err != noErr) return SetMoviesError(err);
  RegisterMovie(movie, theMovie);
  return SetMoviesError(noErr);
}

Boolean MovieIsImportedSound(Movie theMovie) {
  MovieRecord* movie = RecordOf(theMovie);
  SetMoviesError(movie ? noErr : invalidMovie);
  return movie && movie->importedSound;
}
