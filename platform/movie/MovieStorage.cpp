// The movie file: its leading atoms, the sample data, the 'moov' at the end, and the
// storage calls of the Movie Toolbox (CreateMovieStorage, AddMovieToStorage,
// CloseMovieStorage).
#include <cstring>
#include <ctime>
#include <string>

#include "AtomBuilder.h"
#include "FileByteStream.h"
#include "HandleRegistry.h"
#include "MovieModel.h"
#include "ReplacementFile.h"
#include "platform/MacMemory.h"

namespace quorvel::movie {
namespace {

// The file named by an alias data reference: the handle holds the path, its terminator
// optional.
OSErr PathFromDataRef(Handle dataRef, OSType dataRefType, std::string* path) {
  if (!dataRef || !*dataRef) return paramErr;
  if (dataRefType != AliasDataHandlerSubType) return cantFindHandler;
  Size size = GetHandleSize(dataRef);
  const char* bytes = *dataRef;
  std::size_t length = static_cast<std::size_t>(size);
  if (const void* nul = std::memchr(bytes, '\0', length)) {
    length = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
  }
  if (length == 0) return invalidDataRef;
  // A FSSpec record holds at most 255 bytes; a longer path is refused before the file
  // system could see it.
  if (length > 255) return bdNamErr;
  path->assign(bytes, length);
  return noErr;
}

// Makes room for a new file at path: a file already there is deleted when the caller asked
// for it, anything else at the path refuses the call. Only a regular file or a symbolic
// link (the link itself, never its target) is ever removed; a device, a FIFO or a socket is
// not ours to replace and refuses the call with permErr, as a file we may not write would.
OSErr ClearPath(const std::string& path, bool deleteCurrent) {
  os::Kind kind = os::Kind::missing;
  if (os::Status status = os::KindOf(path, &kind); !status.ok()) return status.ToOSErr();
  if (kind == os::Kind::missing) return noErr;
  if (kind == os::Kind::directory || !deleteCurrent) return dupFNErr;
  if (kind != os::Kind::regular && kind != os::Kind::link) return permErr;
  return os::RemoveFile(path).ToOSErr();
}

}  // namespace

UInt64 MacEpochNow() { return static_cast<UInt64>(std::time(nullptr)) + 2082844800u; }

MovieStorage::MovieStorage(std::unique_ptr<ByteStream> stream, std::function<void()> discard,
                           std::function<OSErr()> commit)
    : stream_(std::move(stream)),
      discard_(std::move(discard)),
      commit_(std::move(commit)),
      writer_(*stream_, 0),
      fragments_(*stream_, writer_) {
  Fail(fragments_.WriteLeadingAtoms());
}

MovieStorage::~MovieStorage() {
  if (!closed_) Close();
}

OSErr MovieStorage::Fail(OSErr err) {
  if (err != noErr && failure_ == noErr) failure_ = err;
  return err;
}

OSErr MovieStorage::AppendSampleData(const UInt8* data, std::size_t size, UInt64* offset, const SampleBatch* batch) {
  if (closed_) return dataAlreadyClosed;
  if (failure_ != noErr) return failure_;
  // The movie is at the end of the file: more data would land behind it.
  if (movieStored_) return dataNotOpenForWrite;
  if (OSErr err = fragments_.BeforeData(batch); err != noErr) return Fail(err);
  *offset = writer_.position();
  if (OSErr err = writer_.Write(data, size); err != noErr) return Fail(err);
  fragments_.AfterData(batch);
  return noErr;
}

OSErr MovieStorage::AppendSampleDataFrom(const SampleSource& source, UInt64 sourceOffset, std::size_t size,
                                         UInt64* offset, std::vector<UInt8>* buffer) {
  if (closed_) return dataAlreadyClosed;
  if (failure_ != noErr) return failure_;
  if (movieStored_) return dataNotOpenForWrite;
  // Copied data belongs to no fragment: it goes into a segment of its own.
  if (OSErr err = fragments_.BeforeData(nullptr); err != noErr) return Fail(err);
  *offset = writer_.position();
  if (auto* file = dynamic_cast<FileByteStream*>(stream_.get()); file && size >= (std::size_t(1) << 16)) {
    if (OSErr err = writer_.Flush(); err != noErr) return Fail(err);
    OSErr err = file->CopyFrom(source.file(), sourceOffset, size);
    if (err == noErr) {
      // Large copies start their write-back at once, so the sync when the movie is stored
      // finds little left to do.
      file->StartWriteBack();
      writer_.Advance(size);
      return noErr;
    }
    if (err == eofErr) return endOfDataReached;  // the source is shorter than its tables
    if (err != featureUnsupported) return Fail(err);
  }
  if (buffer->size() < size) buffer->resize(size);
  OSErr err = source.ReadAt(sourceOffset, buffer->data(), size);
  if (err == eofErr) return endOfDataReached;
  if (err != noErr) return err;
  return Fail(writer_.Write(buffer->data(), size));
}

OSErr MovieStorage::WriteMovie(const MovieRecord& movie) {
  if (closed_) return dataAlreadyClosed;
  if (failure_ != noErr) return failure_;
  std::vector<UInt8> moov;
  if (OSErr err = BuildMovieAtom(movie, &moov); err != noErr) return err;
  // A second call rewrites the movie in place: the data has not moved.
  movieStored_ = false;
  if (OSErr err = fragments_.Finish(moov); err != noErr) return Fail(err);
  movieStored_ = true;
  return noErr;
}

OSErr MovieStorage::Close() {
  if (closed_) return dataAlreadyClosed;
  closed_ = true;
  // Samples not yet in a fragment get theirs, so that a file never finished keeps them.
  if (!movieStored_ && failure_ == noErr) Fail(fragments_.CloseSegment());
  OSErr err = Fail(stream_->Close());
  fragments_.StreamClosed();
  // A recording that failed or was never finished keeps its complete fragments: they play.
  const bool finished = movieStored_ && failure_ == noErr;
  bool playable = finished || fragments_.fragment_written();
  stream_.reset();
  if (commit_) {
    // A file that replaces another does so only when it is a whole movie.
    if (finished) err = Fail(commit_());
    if (!finished || err != noErr) discard_();
  } else if (!playable && discard_) {
    discard_();
  }
  return failure_ != noErr ? failure_ : err;
}

OSErr CreateMovieStorageOnStream(std::unique_ptr<ByteStream> stream, std::function<void()> discard,
                                 DataHandler* outDataHandler, Movie* newMovie, std::function<OSErr()> commit) {
  auto storage = std::make_shared<MovieStorage>(std::move(stream), std::move(discard), std::move(commit));
  auto* handle = new StorageHandle{storage};
  RegisterHandle(handle);
  *outDataHandler = HandleOf(handle);
  if (newMovie) {
    auto* movie = new MovieRecord;
    movie->storage = storage;
    movie->creationTime = MacEpochNow();
    *newMovie = HandleOf(movie);
    RegisterHandle(*newMovie);
  }
  return noErr;
}

}  // namespace quorvel::movie

using namespace quorvel::movie;
namespace os = quorvel::os;

OSErr CreateMovieStorage(Handle dataRef, OSType dataRefType, OSType /*creator*/, ScriptCode /*scriptTag*/,
                         long createMovieFileFlags, DataHandler* outDataHandler, Movie* newmovie) {
  if (outDataHandler) *outDataHandler = nullptr;
  if (newmovie) *newmovie = nullptr;
  if (!outDataHandler) return SetMoviesError(paramErr);
  // The creator code has no place in a movie file's bytes; it is not kept.
  if (createMovieFileFlags & createMovieFileDontOpenFile) return SetMoviesError(featureUnsupported);

  std::string path;
  if (OSErr err = PathFromDataRef(dataRef, dataRefType, &path); err != noErr) return SetMoviesError(err);
  Movie* movieOut = (createMovieFileFlags & createMovieFileDontCreateMovie) ? nullptr : newmovie;
  const bool deleteCurrent = (createMovieFileFlags & createMovieFileDeleteCurFile) != 0;
  if (createMovieFileFlags & createMovieFileReplaceWhenWhole) {
    std::unique_ptr<ReplacementFile> made;
    if (OSErr err = ReplacementFile::Create(path, deleteCurrent, &made); err != noErr) return SetMoviesError(err);
    os::File file;
    if (os::Status status = made->file().Duplicate(&file); !status.ok()) return SetMoviesError(status.ToOSErr());
    std::shared_ptr<ReplacementFile> replacement(std::move(made));
    return SetMoviesError(CreateMovieStorageOnStream(
        FileByteStream::Adopt(std::move(file)), [replacement] { replacement->Abandon(); }, outDataHandler, movieOut,
        [replacement] { return replacement->Commit(); }));
  }
  if (OSErr err = ClearPath(path, deleteCurrent); err != noErr) {
    return SetMoviesError(err);
  }
  std::unique_ptr<FileByteStream> file;
  if (OSErr err = FileByteStream::CreateNew(path, &file); err != noErr) return SetMoviesError(err);
  // While it is recorded the file is locked: flattening or repairing it meanwhile is refused.
  file->LockForWriting();
  // The new name is made durable now; the file's contents are synced when the movie is stored.
  if (OSErr err = SyncDirectoryOf(path); err != noErr) {
    file.reset();
    (void)os::RemoveFile(path);
    return SetMoviesError(err);
  }

  auto discard = [path] { (void)os::RemoveFile(path); };
  return SetMoviesError(CreateMovieStorageOnStream(std::move(file), discard, outDataHandler, movieOut));
}

OSErr AddMovieToStorage(Movie theMovie, DataHandler dh) {
  MovieRecord* movie = RecordOf(theMovie);
  if (!movie) return SetMoviesError(invalidMovie);
  StorageHandle* storage = RecordOf(dh);
  if (!storage) return SetMoviesError(paramErr);
  if (storage->storage != movie->storage) return SetMoviesError(featureUnsupported);
  return SetMoviesError(storage->storage->WriteMovie(*movie));
}

OSErr CloseMovieStorage(DataHandler dh) {
  StorageHandle* storage = RecordOf(dh);
  if (!storage) return SetMoviesError(paramErr);
  OSErr err = storage->storage->Close();
  UnregisterHandle(dh);
  delete storage;
  return SetMoviesError(err);
}

OSErr DeleteMovieStorage(Handle dataRef, OSType dataRefType) {
  std::string path;
  if (OSErr err = PathFromDataRef(dataRef, dataRefType, &path); err != noErr) return SetMoviesError(err);
  os::Kind kind = os::Kind::missing;
  if (os::Status status = os::KindOf(path, &kind); !status.ok()) return SetMoviesError(status.ToOSErr());
  if (kind == os::Kind::missing) return SetMoviesError(fnfErr);
  if (kind != os::Kind::regular) return SetMoviesError(permErr);
  return SetMoviesError(os::RemoveFile(path).ToOSErr());
}

OSErr QTNewDataReferenceFromFSSpec(const FSSpec* fileSpec, UInt32 /*flags*/, Handle* outDataRef,
                                   OSType* outDataRefType) {
  if (outDataRef) *outDataRef = nullptr;
  if (outDataRefType) *outDataRefType = 0;
  if (!fileSpec || !outDataRef || !outDataRefType) return SetMoviesError(paramErr);
  // An empty name is what FSMakeFSSpec leaves for a name it refused.
  std::size_t length = fileSpec->name[0];
  if (length == 0) return SetMoviesError(bdNamErr);
  Handle h = NewHandle(static_cast<Size>(length + 1));
  if (!h) return SetMoviesError(memFullErr);
  std::memcpy(*h, fileSpec->name + 1, length);
  (*h)[length] = '\0';
  *outDataRef = h;
  *outDataRefType = AliasDataHandlerSubType;
  return SetMoviesError(noErr);
}
