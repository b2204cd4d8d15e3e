// The movie file a subcommand writes: the checks made before anything is recorded (what is
// at the path, its folder, its length, the input being the output, replacing an existing
// file), a private file beside it that the recording goes into and that replaces the path
// only once the movie is finished, and words for the library's error codes.
#pragma once

#include <string>

#include "CliSystem.h"

namespace quorvel::cli {

struct OutputFile {
  std::string given;      // the path as given, for messages
  std::string path;       // the path made absolute (ResolvePath): the file checked and replaced
  std::string writePath;  // where the library writes: a private file beside path
};

struct OutputRules {
  bool overwrite = false;              // -y: replace an existing file without asking
  bool ask = false;                    // may ask on the terminal when a file exists
  const sys::Info* input = nullptr;    // the input file, which must not be the output
};

// The full path of path as the library makes it before it opens a file: joined onto the
// current directory when relative, with ".", ".." and repeated separators folded by name
// (link/../x is x in the current directory, whatever link points at). The library folds an
// absolute, folded path to itself, so a path resolved here names the same file for the tool
// and for the library. Empty when the current directory cannot be read.
std::string ResolvePath(const std::string& path);

// Checks path and prepares out; false, with the reason written, when the path cannot take
// the movie. command names the subcommand in messages.
bool PrepareOutput(const char* command, const std::string& path, const OutputRules& rules, OutputFile* out);
// Moves the finished movie over the path; false, with the reason written, on failure.
bool CommitOutput(const char* command, const OutputFile& out);
// Removes the private file of an unfinished movie.
void DiscardOutput(const OutputFile& out);
// After a full disk: the private file keeps the complete fragments; says so, and the repair
// command that makes a movie of them.
void SayKeptForRepair(const char* command, const OutputFile& out);

// A private folder under TMPDIR (quorvel-XXXXXX) for files of one run that are removed at
// its end (the multi-pass statistics, a cut copy of a sound). It is locked while the process
// lives, so that folders left by a killed run, unlocked, are removed by the next run that
// makes one. Empty, with errno set, when it cannot be made.
std::string MakePrivateFolder();
// Removes a private folder and what is in it.
void RemovePrivateFolder(const std::string& folder);

// Why the library could not create a movie file at path, in words.
std::string ExplainCreateFailure(const std::string& path);
// A library error code in words, with the code in brackets: "no space left [error -34]".
std::string ErrorWords(int code);
// The folder that holds path ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace quorvel::cli
