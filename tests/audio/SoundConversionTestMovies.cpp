#include "SoundConversionTestMovies.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "HandleRegistry.h"
#include "platform/ImageCompression.h"

namespace conversiontest {

namespace {

struct LiveTrack {
  Track track = nullptr;
  Media media = nullptr;
  const SourceTrack* source = nullptr;
};

struct State {
  std::map<std::string, SourceFile> files;
  std::map<short, std::string> openFiles;  // source reference numbers
  short nextSourceRef = 1000;
  std::map<Movie, std::vector<LiveTrack>> movies;
  std::map<Media, const SourceTrack*> media;
  std::map<Media, int*> failAt;
  std::map<Media, int> readCount;
  std::vector<DataHandler> storages;
  std::map<short, DataHandler> destinations;
  short nextDestinationRef = 30000;  // far from the reference numbers of opened files
  std::map<Movie, int> userData;
  int userDataTag = 0;
  std::string tempDir;
  Observed seen;
  // The source last asked about (FSpGetFInfo): a movie the movie layer read from its file is
  // served from it, its first sound track being the one converted.
  std::string lastSource;
  int lastSourceReads = 0;
};

State& S() {
  static State s;
  return s;
}

std::string PathOf(const FSSpec* spec) {
  char path[256];
  p2cstrcpy(path, spec->name);
  return path;
}

Movie NewScratchMovie() {
  State& s = S();
  if (s.tempDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "soundconv-src-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return nullptr;
    s.tempDir = pattern;
  }
  const std::string path = s.tempDir + "/source" + std::to_string(s.storages.size()) + ".mov";
  Str255 name;
  c2pstrcpy(name, path.c_str());
  FSSpec spec{};
  FSMakeFSSpec(0, 0, name, &spec);
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  if (QTNewDataReferenceFromFSSpec(&spec, 0, &dataRef, &dataRefType) != noErr) return nullptr;
  DataHandler dh = nullptr;
  Movie movie = nullptr;
  const OSErr err =
      CreateMovieStorage(dataRef, dataRefType, kMovieCreatorTVOD, 0, createMovieFileDeleteCurFile, &dh, &movie);
  DisposeHandle(dataRef);
  if (err != noErr) return nullptr;
  s.storages.push_back(dh);
  return movie;
}

TimeValue TotalDuration(const SourceTrack& t) {
  if (t.frames) return static_cast<TimeValue>(t.frameBytes.size() / t.bytesPerFrame);
  TimeValue d = 0;
  for (const SourcePacket& p : t.packets) d += p.duration;
  return d;
}

// Gives the movie the tracks of the file: real tracks and media with the samples added,
// and the edit.
OSErr Populate(Movie movie, SourceFile& file, bool serve = true) {
  State& s = S();
  std::vector<LiveTrack> scratch;
  std::vector<LiveTrack>& tracks = serve ? s.movies[movie] : scratch;
  for (const SourceTrack& t : file.tracks) {
    LiveTrack live;
    live.source = &t;
    live.track = NewMovieTrack(movie, 0, 0, 0x100);
    if (live.track == nullptr) return GetMoviesError();
    if (t.hasMedia) {
      live.media = NewTrackMedia(live.track, t.mediaType, t.timeScale, nullptr, 0);
      if (live.media == nullptr) return GetMoviesError();
      if (serve) {
        s.media[live.media] = &t;
        s.failAt[live.media] = &file.failReadAt;
        s.readCount[live.media] = 0;
      }
      if (t.mediaType == SoundMediaType) {
        Handle desc = nullptr;
        PtrToHand(t.description.data(), &desc, static_cast<long>(t.description.size()));
        auto sd = reinterpret_cast<SampleDescriptionHandle>(desc);
        BeginMediaEdits(live.media);
        OSErr err = noErr;
        if (t.frames) {
          err = AddMediaSample2(live.media, t.frameBytes.data(), t.frameBytes.size(), 1, 0, sd,
                                t.frameBytes.size() / t.bytesPerFrame, 0, nullptr);
        } else {
          for (const SourcePacket& p : t.packets) {
            if (err == noErr) {
              err = AddMediaSample2(live.media, p.bytes.data(), p.bytes.size(), p.duration, 0, sd, 1, 0, nullptr);
            }
          }
        }
        EndMediaEdits(live.media);
        DisposeHandle(desc);
        if (err != noErr) return err;
        const TimeValue total = TotalDuration(t);
        const TimeValue length = t.playable >= 0 ? t.playable : total - t.mediaStart;
        if (total > 0) {
          err = InsertMediaIntoTrack(live.track, 0, t.mediaStart, length, fixed1);
          if (err != noErr) return err;
        }
      }
    }
    tracks.push_back(live);
  }
  return noErr;
}

// The source track behind a media: one made here, or else the first sound track of the
// source last asked about (a movie the movie layer read from the file written for it).
const SourceTrack* Served(Media media, int** failAt, int** reads) {
  State& s = S();
  auto it = s.media.find(media);
  if (it != s.media.end()) {
    *failAt = s.failAt[media];
    *reads = &s.readCount[media];
    return it->second;
  }
  auto file = s.files.find(s.lastSource);
  if (media == nullptr || file == s.files.end()) return nullptr;
  for (const SourceTrack& t : file->second.tracks) {
    if (t.mediaType == SoundMediaType && t.hasMedia) {
      *failAt = &file->second.failReadAt;
      *reads = &s.lastSourceReads;
      return &t;
    }
  }
  return nullptr;
}

const LiveTrack* FindTrack(Track track) {
  for (auto& [movie, tracks] : S().movies) {
    for (const LiveTrack& t : tracks) {
      if (t.track == track) return &t;
    }
  }
  return nullptr;
}

}  // namespace

// The source is also written as a real movie file at its path (unless it is a sound file,
// which is there already), so that a movie layer that reads movie files finds the same
// movie there.
void AddSource(const std::string& fullPath, SourceFile file) {
  SourceFile& stored = S().files[fullPath] = std::move(file);
  if (stored.fileType == kSoundFileType) return;
  Str255 name;
  c2pstrcpy(name, fullPath.c_str());
  FSSpec spec{};
  FSMakeFSSpec(0, 0, name, &spec);
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  if (QTNewDataReferenceFromFSSpec(&spec, 0, &dataRef, &dataRefType) != noErr) return;
  DataHandler dh = nullptr;
  Movie movie = nullptr;
  if (CreateMovieStorage(dataRef, dataRefType, kMovieCreatorTVOD, 0, createMovieFileDeleteCurFile, &dh, &movie) ==
      noErr) {
    if (Populate(movie, stored, false) == noErr) AddMovieToStorage(movie, dh);
    CloseMovieStorage(dh);
    DisposeMovie(movie);
  }
  DisposeHandle(dataRef);
}

void ResetSources() {
  State& s = S();
  for (DataHandler dh : s.storages) CloseMovieStorage(dh);
  s.storages.clear();
  s.files.clear();
  s.openFiles.clear();
  s.movies.clear();
  s.media.clear();
  s.failAt.clear();
  s.readCount.clear();
  s.userData.clear();
  s.seen = Observed{};
  for (auto& [ref, dh] : s.destinations) CloseMovieStorage(dh);
  s.destinations.clear();
  s.lastSource.clear();
  s.lastSourceReads = 0;
  if (!s.tempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.tempDir, ec);
    s.tempDir.clear();
  }
}

Observed& Seen() { return S().seen; }

std::vector<UInt8> SoundDescriptionBytes(OSType format, int channels, int sampleSize, UInt32 rate, SInt16 compressionID,
                                         UInt32 samplesPerPacket, const std::vector<UInt8>& wave) {
  const bool v1 = samplesPerPacket != 0;
  std::vector<UInt8> d(v1 ? 52 : 36, 0);
  auto put = [&d](std::size_t at, auto value) { std::memcpy(d.data() + at, &value, sizeof value); };
  put(4, format);
  put(16, SInt16(v1 ? 1 : 0));
  put(24, SInt16(channels));
  put(26, SInt16(sampleSize));
  put(28, compressionID);
  put(32, UInt32(rate << 16));
  if (v1) {
    put(36, samplesPerPacket);
    put(48, UInt32(2));
  }
  if (!wave.empty()) {
    const auto size = static_cast<UInt32>(8 + wave.size());
    const UInt8 header[8] = {UInt8(size >> 24), UInt8(size >> 16), UInt8(size >> 8), UInt8(size), 'w', 'a', 'v', 'e'};
    d.insert(d.end(), header, header + 8);
    d.insert(d.end(), wave.begin(), wave.end());
  }
  put(0, SInt32(d.size()));
  return d;
}

}  // namespace conversiontest

using conversiontest::S;

// The stand-ins are weak: where the movie layer defines a call, its definition is the one
// linked.
#define QUORVEL_STAND_IN __attribute__((weak))

QUORVEL_STAND_IN OSErr FSpGetFInfo(const FSSpec* spec, FInfo* fndrInfo) {
  if (spec == nullptr || fndrInfo == nullptr) return paramErr;
  auto it = S().files.find(conversiontest::PathOf(spec));
  if (it == S().files.end()) return fnfErr;
  S().lastSource = it->first;
  S().lastSourceReads = 0;
  *fndrInfo = FInfo{};
  fndrInfo->fdType = it->second.fileType;
  return noErr;
}

QUORVEL_STAND_IN Movie NewMovie(long /*flags*/) { return conversiontest::NewScratchMovie(); }

QUORVEL_STAND_IN OSErr SetMovieDefaultDataRef(Movie theMovie, Handle dataRef, OSType dataRefType) {
  if (theMovie == nullptr || dataRef == nullptr || dataRefType != HandleDataHandlerSubType) return paramErr;
  return noErr;
}

// Sound files are imported by the movie layer's NewMovieFromFile; the importer component
// is not reached in these tests.
QUORVEL_STAND_IN ComponentResult MovieImportFile(ComponentInstance, const FSSpec*, Movie, Track, Track*, TimeValue,
                                                 TimeValue*, long, long*) {
  return cantFindHandler;
}

QUORVEL_STAND_IN OSErr OpenMovieFile(const FSSpec* fileSpec, short* resRefNum, SInt8 /*permission*/) {
  const std::string path = conversiontest::PathOf(fileSpec);
  if (S().files.count(path) == 0) return fnfErr;
  *resRefNum = S().nextSourceRef++;
  S().openFiles[*resRefNum] = path;
  return noErr;
}

QUORVEL_STAND_IN OSErr NewMovieFromFile(Movie* theMovie, short resRefNum, short* /*resId*/, StringPtr /*resName*/,
                                        short /*newMovieFlags*/, Boolean* /*dataRefWasChanged*/) {
  auto it = S().openFiles.find(resRefNum);
  if (it == S().openFiles.end()) return paramErr;
  Movie movie = conversiontest::NewScratchMovie();
  if (movie == nullptr) return ioErr;
  *theMovie = movie;
  return conversiontest::Populate(movie, S().files[it->second]);
}

QUORVEL_STAND_IN OSErr CloseMovieFile(short resRefNum) {
  if (S().openFiles.erase(resRefNum) > 0) return noErr;
  auto it = S().destinations.find(resRefNum);
  if (it == S().destinations.end()) return paramErr;
  const OSErr err = CloseMovieStorage(it->second);
  S().destinations.erase(it);
  return err;
}

QUORVEL_STAND_IN Track GetMovieIndTrackType(Movie theMovie, long index, OSType trackType, long /*flags*/) {
  auto it = S().movies.find(theMovie);
  if (it == S().movies.end()) return nullptr;
  long n = 0;
  for (const conversiontest::LiveTrack& t : it->second) {
    if (t.source->mediaType == trackType && ++n == index) return t.track;
  }
  return nullptr;
}

QUORVEL_STAND_IN Media GetTrackMedia(Track theTrack) {
  const conversiontest::LiveTrack* t = conversiontest::FindTrack(theTrack);
  return t ? t->media : nullptr;
}

QUORVEL_STAND_IN void GetMediaSampleDescription(Media theMedia, long index, SampleDescriptionHandle descH) {
  int* failAt = nullptr;
  int* reads = nullptr;
  const conversiontest::SourceTrack* t = conversiontest::Served(theMedia, &failAt, &reads);
  if (t == nullptr || index != 1 || descH == nullptr) {
    quorvel::movie::SetMoviesError(t == nullptr ? invalidMedia : paramErr);
    return;
  }
  const std::vector<UInt8>& d = t->description;
  SetHandleSize(reinterpret_cast<Handle>(descH), static_cast<Size>(d.size()));
  std::memcpy(*descH, d.data(), d.size());
  quorvel::movie::SetMoviesError(noErr);
}

QUORVEL_STAND_IN TimeValue GetMediaDuration(Media theMedia) {
  auto it = S().media.find(theMedia);
  if (it != S().media.end()) return conversiontest::TotalDuration(*it->second);
  return static_cast<TimeValue>(GetMediaDecodeDuration(theMedia));
}

QUORVEL_STAND_IN TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack) {
  const conversiontest::LiveTrack* t = conversiontest::FindTrack(theTrack);
  if (t != nullptr) return value + t->source->mediaStart;
  int* failAt = nullptr;
  int* reads = nullptr;
  const conversiontest::SourceTrack* served = conversiontest::Served(GetTrackMedia(theTrack), &failAt, &reads);
  return served != nullptr ? value + served->mediaStart : -1;
}

QUORVEL_STAND_IN OSErr GetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                                      TimeValue* sampleTime, TimeValue* durationPerSample,
                                      SampleDescriptionHandle /*desc*/, long* /*descIndex*/,
                                      long /*maxNumberOfSamples*/, long* numberOfSamples, short* /*flags*/) {
  *size = 0;
  *numberOfSamples = 0;
  S().seen.readSizes.push_back(maxSizeToGrow);
  int* failAt = nullptr;
  int* reads = nullptr;
  const conversiontest::SourceTrack* served = conversiontest::Served(theMedia, &failAt, &reads);
  if (served == nullptr) return invalidMedia;
  const conversiontest::SourceTrack& t = *served;
  const int call = (*reads)++;
  if (time < 0 || time >= conversiontest::TotalDuration(t)) return invalidTime;
  std::size_t bytes = 0;
  const UInt8* from = nullptr;
  if (t.frames) {
    const std::size_t frames = std::min<std::size_t>(static_cast<std::size_t>(maxSizeToGrow) / t.bytesPerFrame,
                                                     t.frameBytes.size() / t.bytesPerFrame - std::size_t(time));
    bytes = frames * t.bytesPerFrame;
    from = t.frameBytes.data() + std::size_t(time) * t.bytesPerFrame;
    *sampleTime = time;
    *durationPerSample = 1;
    *numberOfSamples = static_cast<long>(frames);
  } else {
    // The packet holding time, and the ones after it of the same size and duration.
    std::size_t first = 0;
    TimeValue start = 0;
    while (start + t.packets[first].duration <= time) start += t.packets[first++].duration;
    std::size_t last = first;
    std::vector<UInt8> joined;
    while (last < t.packets.size() && t.packets[last].bytes.size() == t.packets[first].bytes.size() &&
           t.packets[last].duration == t.packets[first].duration &&
           bytes + t.packets[last].bytes.size() <= static_cast<std::size_t>(maxSizeToGrow)) {
      bytes += t.packets[last].bytes.size();
      ++last;
    }
    if (last == first) return paramErr;
    Ptr out = *dataOut;
    std::size_t at = 0;
    for (std::size_t i = first; i < last; ++i) {
      std::memcpy(out + at, t.packets[i].bytes.data(), t.packets[i].bytes.size());
      at += t.packets[i].bytes.size();
    }
    *sampleTime = start;
    *durationPerSample = t.packets[first].duration;
    *numberOfSamples = static_cast<long>(last - first);
  }
  if (from != nullptr) std::memcpy(*dataOut, from, bytes);
  *size = static_cast<long>(bytes);
  if (call == *failAt) return ioErr;
  return noErr;
}

QUORVEL_STAND_IN OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, ScriptCode scriptTag,
                                       long createMovieFileFlags, short* resRefNum, Movie* newmovie) {
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  OSErr err = QTNewDataReferenceFromFSSpec(fileSpec, 0, &dataRef, &dataRefType);
  if (err != noErr) return err;
  DataHandler dh = nullptr;
  err = CreateMovieStorage(dataRef, dataRefType, creator, scriptTag,
                           createMovieFileFlags & createMovieFileDeleteCurFile, &dh, newmovie);
  DisposeHandle(dataRef);
  if (err != noErr) return err;
  *resRefNum = S().nextDestinationRef++;
  S().destinations[*resRefNum] = dh;
  ++S().seen.destinationsCreated;
  S().seen.userData.clear();
  return noErr;
}

QUORVEL_STAND_IN OSErr AddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size,
                                      TimeValue durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                                      long numberOfSamples, short sampleFlags, TimeValue* sampleTime) {
  if (dataIn == nullptr || *dataIn == nullptr) return nilHandleErr;
  TimeValue64 decodeTime = 0;
  const OSErr err = AddMediaSample2(theMedia, reinterpret_cast<const UInt8*>(*dataIn + inOffset), size,
                                    durationPerSample, 0, sampleDescriptionH, static_cast<ItemCount>(numberOfSamples),
                                    static_cast<MediaSampleFlags>(sampleFlags), &decodeTime);
  if (sampleTime) *sampleTime = static_cast<TimeValue>(decodeTime);
  return err;
}

QUORVEL_STAND_IN OSErr AddMovieResource(Movie theMovie, short resRefNum, short* /*resId*/,
                                        ConstStr255Param /*resName*/) {
  auto it = S().destinations.find(resRefNum);
  if (it == S().destinations.end()) return paramErr;
  // The file is finished and closed here, so that it is complete whichever CloseMovieFile
  // (this one or the movie layer's) the conversion calls next.
  OSErr err = AddMovieToStorage(theMovie, it->second);
  const OSErr closed = CloseMovieStorage(it->second);
  S().destinations.erase(it);
  return err != noErr ? err : closed;
}

QUORVEL_STAND_IN UserData GetMovieUserData(Movie theMovie) {
  if (theMovie == nullptr) return nullptr;
  int& tag = S().userData[theMovie];
  if (tag == 0) tag = ++S().userDataTag;
  return reinterpret_cast<UserData>(&tag);
}

QUORVEL_STAND_IN OSErr AddUserDataText(UserData theUserData, Handle data, OSType udType, long index,
                                       short itlRegionTag) {
  if (theUserData == nullptr || data == nullptr || index != 1 || itlRegionTag != 0) return paramErr;
  S().seen.userData.emplace_back(udType, std::string(*data, static_cast<std::size_t>(GetHandleSize(data))));
  return noErr;
}
