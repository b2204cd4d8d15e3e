// Live Movie Toolbox handles. A call given a handle that was never made or is already
// disposed of fails with invalidMovie, invalidTrack, invalidMedia or paramErr instead of
// touching freed memory.
#pragma once

#include <memory>

#include "MovieModel.h"

namespace quorvel::movie {

void RegisterHandle(const void* handle);
void UnregisterHandle(const void* handle);
bool IsLiveHandle(const void* handle);

struct StorageHandle {
  std::shared_ptr<MovieStorage> storage;
};

template <typename Record, typename Master>
Master** HandleOf(Record* record) {
  record->master = reinterpret_cast<Master*>(record);
  return &record->master;
}

inline Movie HandleOf(MovieRecord* r) { return HandleOf<MovieRecord, MovieType>(r); }
inline Track HandleOf(TrackRecord* r) { return HandleOf<TrackRecord, TrackType>(r); }
inline Media HandleOf(MediaRecord* r) { return HandleOf<MediaRecord, MediaType>(r); }
inline DataHandler HandleOf(StorageHandle* h) { return reinterpret_cast<DataHandler>(h); }

inline MovieRecord* RecordOf(Movie m) { return IsLiveHandle(m) ? reinterpret_cast<MovieRecord*>(*m) : nullptr; }
inline TrackRecord* RecordOf(Track t) { return IsLiveHandle(t) ? reinterpret_cast<TrackRecord*>(*t) : nullptr; }
inline MediaRecord* RecordOf(Media m) { return IsLiveHandle(m) ? reinterpret_cast<MediaRecord*>(*m) : nullptr; }
inline StorageHandle* RecordOf(DataHandler dh) {
  return IsLiveHandle(dh) ? reinterpret_cast<StorageHandle*>(dh) : nullptr;
}

// The result of the last Movie Toolbox call on this thread (GetMoviesError).
OSErr SetMoviesError(OSErr err);

}  // namespace quorvel::movie
