/*
 * Builds source movies for a conversion to read, and records or fails the conversion's calls into
 * the movie layer. AddSource keeps a description by path and writes it to disk through Populate;
 * the Observed functions later look the same description up to decide which call must fail. Both
 * halves share the one State that S() returns. The order matters: a source's failure settings take
 * effect only after ObservedFSpGetFInfo has named it as the current source, and ResetSources
 * separates one test from the next.
 */
#include "SoundConversionTestMovies.h"

#include <cstring>
#include <filesystem>
#include <map>

#include "platform/BigEndian.h"
#include "platform/ImageCompression.h"

namespace conversiontest {

namespace {

struct State {
  std::map<std::string, SourceFile> files;
  Observed seen;
  // The source last asked about (FSpGetFInfo), whose reads are counted.
  std::string lastSource;
  int lastSourceReads = 0;
  int samplesAdded = 0;  // AddMediaSample calls since the last destination was created
};

State& S() {
  static State s;
  return s;
}

// Source files are kept by their path with '/' between names: on Windows the file record's
// full path uses '\\' where the test wrote '/'.
std::string SourceKey(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// The buffer holds the longest Pascal string, 255 characters, plus the terminating zero.
std::string PathOf(const FSSpec* spec) {
  char path[256];
  p2cstrcpy(path, spec->name);
  return SourceKey(path);
}

// The result is in media units. For linear PCM one frame is one unit, so 400 bytes at 4 bytes per
// frame give 100; for packets the durations are summed.
TimeValue TotalDuration(const SourceTrack& t) {
  if (t.frames) return static_cast<TimeValue>(t.frameBytes.size() / t.bytesPerFrame);
  TimeValue d = 0;
  for (const SourcePacket& p : t.packets) d += p.duration;
  return d;
}

// Gives the movie the tracks of the file: tracks and media with the samples added, and the
// edit.
OSErr Populate(Movie movie, const SourceFile& file) {
  for (const SourceTrack& t : file.tracks) {
    Track track = NewMovieTrack(movie, 0, 0, 0x100);
    if (track == nullptr) return GetMoviesError();
    // A track without media stays in the movie, empty, and the later tracks are still added.
    if (!t.hasMedia) continue;
    Media media = NewTrackMedia(track, t.mediaType, t.timeScale, nullptr, 0);
    if (media == nullptr) return GetMoviesError();
    // Media of another type is created but gets no samples and no edit.
    if (t.mediaType != SoundMediaType) continue;
    Handle desc = nullptr;
    PtrToHand(t.description.data(), &desc, static_cast<long>(t.description.size()));
    auto sd = reinterpret_cast<SampleDescriptionHandle>(desc);
    BeginMediaEdits(media);
    OSErr err = noErr;
    if (t.frames) {
      // The whole run goes in with one call, each frame being a sample of duration 1, which is
      // what TotalDuration counts on.
      err = AddMediaSample2(media, t.frameBytes.data(), t.frameBytes.size(), 1, 0, sd,
                            t.frameBytes.size() / t.bytesPerFrame, 0, nullptr);
    } else {
      for (const SourcePacket& p : t.packets) {
        // After the first failure the remaining packets are skipped and that error is kept for the
        // return below.
        if (err == noErr)
          err = AddMediaSample2(media, p.bytes.data(), p.bytes.size(), p.duration, 0, sd, 1, 0, nullptr);
      }
    }
    // Editing is ended and the description handle released before the error is looked at, so both
    // happen on failure too.
    EndMediaEdits(media);
    DisposeHandle(desc);
    if (err != noErr) return err;
    const TimeValue total = TotalDuration(t);
    // A playable of 0 or more is taken as it is; the default -1 runs to the end, so a total of
    // 1000 with mediaStart 100 gives 900.
    const TimeValue length = t.playable >= 0 ? t.playable : total - t.mediaStart;
    if (total > 0) {
      err = InsertMediaIntoTrack(track, 0, t.mediaStart, length, fixed1);
      if (err != noErr) return err;
    }
  }
  return noErr;
}

}  // namespace

// The source is also written as a real movie file at its path (unless it is a sound file,
// which is there already), so that a movie layer that reads movie files finds the same
// movie there.
void AddSource(const std::string& fullPath, SourceFile file) {
  // A second source at the same path replaces the first. The reference is used from here on
  // because file has been moved from.
  SourceFile& stored = S().files[SourceKey(fullPath)] = std::move(file);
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
    // The movie is stored only if every track was filled without error. The caller is not told of
    // a failure, but the description stays registered.
    if (Populate(movie, stored) == noErr) AddMovieToStorage(movie, dh);
    CloseMovieStorage(dh);
    DisposeMovie(movie);
  }
  DisposeHandle(dataRef);
}

// Clears only what is held in memory; movie files already written stay on disk.
void ResetSources() {
  State& s = S();
  s.files.clear();
  s.seen = Observed{};
  s.lastSource.clear();
  s.lastSourceReads = 0;
  s.samplesAdded = 0;
}

// The reference stays valid across ResetSources, which assigns a fresh value to the same object.
Observed& Seen() { return S().seen; }

std::vector<UInt8> SoundDescriptionBytes(OSType format, int channels, int sampleSize, UInt32 rate, SInt16 compressionID,
                                         UInt32 samplesPerPacket, const std::vector<UInt8>& wave) {
  // A nonzero samplesPerPacket selects the longer version 1 layout.
  const bool v1 = samplesPerPacket != 0;
  std::vector<UInt8> d(v1 ? 52 : 36, 0);
  // Copies as many bytes as the value's type has, so the casts in the calls below fix each field's
  // width.
  auto put = [&d](std::size_t at, auto value) { std::memcpy(d.data() + at, &value, sizeof value); };
  put(4, format);
  put(16, SInt16(v1 ? 1 : 0));
  put(24, SInt16(channels));
  put(26, SInt16(sampleSize));
  put(28, compressionID);
  // The rate is 16.16 fixed point: 44100 becomes 0xAC440000. Rates from 65536 up do not fit the
  // upper half.
  put(32, UInt32(rate << 16));
  if (v1) {
    put(36, samplesPerPacket);
    put(48, UInt32(2));
  }
  if (!wave.empty()) {
    quorvel::core::AppendU32(d, static_cast<UInt32>(8 + wave.size()));
    quorvel::core::AppendU32(d, FOUR_CHAR_CODE("wave"));
    d.insert(d.end(), wave.begin(), wave.end());
  }
  // Written last because the size includes the atom: 52 bytes with a 20-byte wave give 52 + 8 + 20
  // = 80.
  put(0, SInt32(d.size()));
  return d;
}

}  // namespace conversiontest

using conversiontest::S;

// The conversion's calls of these four come here (see CMakeLists.txt): each notes what was
// asked and hands over to the movie layer.
OSErr ObservedFSpGetFInfo(const FSSpec* spec, FInfo* fndrInfo) {
  // Naming a source makes it current and restarts its read count, so failReadAt counts from the
  // latest such call. A null spec leaves the current source as it was.
  if (spec != nullptr) {
    S().lastSource = conversiontest::PathOf(spec);
    S().lastSourceReads = 0;
  }
  return FSpGetFInfo(spec, fndrInfo);
}

OSErr ObservedGetMediaSample(Media theMedia, Handle dataOut, long maxSizeToGrow, long* size, TimeValue time,
                             TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle desc,
                             long* descIndex, long maxNumberOfSamples, long* numberOfSamples, short* flags) {
  // Noted before the read, so reads that fail are listed as well.
  S().seen.readSizes.push_back(maxSizeToGrow);
  const OSErr err = GetMediaSample(theMedia, dataOut, maxSizeToGrow, size, time, sampleTime, durationPerSample, desc,
                                   descIndex, maxNumberOfSamples, numberOfSamples, flags);
  const int call = S().lastSourceReads++;
  auto file = S().files.find(S().lastSource);
  // The real read has already happened, so the caller sees ioErr with its outputs filled in. The
  // count starts at 0, so the default -1 never matches.
  if (err == noErr && file != S().files.end() && call == file->second.failReadAt) return ioErr;
  return err;
}

OSErr ObservedCreateMovieFile(const FSSpec* fileSpec, OSType creator, ScriptCode scriptTag, long createMovieFileFlags,
                              short* resRefNum, Movie* newmovie) {
  const OSErr err = CreateMovieFile(fileSpec, creator, scriptTag, createMovieFileFlags, resRefNum, newmovie);
  // Only a successful creation starts a new destination: user data and the sample count begin
  // again, while read sizes and the totals carry on.
  if (err == noErr) {
    ++S().seen.destinationsCreated;
    S().seen.userData.clear();
    S().samplesAdded = 0;
  }
  return err;
}

OSErr ObservedAddUserDataText(UserData theUserData, Handle data, OSType udType, long index, short itlRegionTag) {
  const OSErr err = AddUserDataText(theUserData, data, udType, index, itlRegionTag);
  if (err == noErr) {
    // The length comes from the handle, since its text need not end in a zero.
    S().seen.userData.emplace_back(udType, std::string(*data, static_cast<std::size_t>(GetHandleSize(data))));
  }
  return err;
}

OSErr ObservedAddMediaSample(Media theMedia, Handle dataIn, long inOffset, unsigned long size,
                             TimeValue durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                             long numberOfSamples, short sampleFlags, TimeValue* sampleTime) {
  // Calls are counted even when they fail. Unlike the read, a chosen failure returns before the
  // movie layer is called, so nothing is added.
  const int call = S().samplesAdded++;
  auto file = S().files.find(S().lastSource);
  if (file != S().files.end() && call == file->second.failAddAt) return dskFulErr;
  return AddMediaSample(theMedia, dataIn, inOffset, size, durationPerSample, sampleDescriptionH, numberOfSamples,
                        sampleFlags, sampleTime);
}

OSErr ObservedAddMovieResource(Movie theMovie, short resRefNum, short* resId, const unsigned char* resName) {
  const OSErr err = AddMovieResource(theMovie, resRefNum, resId, resName);
  if (err == noErr) ++S().seen.moviesStored;
  return err;
}
