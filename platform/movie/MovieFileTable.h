// The table of open movie files and movies made from files: the reading half of NewMovieFromFile,
// for the layer's own calls (flattening reads back what it wrote) and for tests.
#pragma once

#include <string>

#include "MovieModel.h"
#include "sound/SoundImport.h"

namespace quorvel::movie {

// Whether the stream starts with a top-level atom of a movie file.
bool StartsLikeMovie(ByteStream& stream);

// The reference numbers of OpenMovieFile also name the movie files CreateMovieFile writes:
// CloseMovieFile closes their storage. CreatedMovieFileStorage gives rfNumErr for a number
// that is not open, wrPermErr for a file opened for reading.
OSErr RegisterCreatedMovieFile(DataHandler storage, const std::string& path, short* resRefNum);
OSErr CreatedMovieFileStorage(short resRefNum, DataHandler* storage);

// Reads the open file (named path) into a new movie record: a movie file through the reader,
// anything else through the sound importer. The record is not registered yet.
OSErr ReadMovieFile(const std::string& path, const os::File& file, MovieRecord** out);

// Opens path for reading: fnfErr for a missing file or anything but a regular file (a FIFO
// is refused without waiting for a writer), fBsyErr for a movie its writer still holds (a
// recording in progress), else the open's error.
OSErr OpenRegularFile(const std::string& path, os::File* file);

// The same from a path, registered as a Movie (released with DisposeMovie).
OSErr MovieOfFile(const std::string& path, Movie* out);

// A movie with one sound track made of an imported sound (whose descriptor it takes).
OSErr MovieFromImportedSound(sound::ImportedSound& sound, Movie* out);

}  // namespace quorvel::movie
