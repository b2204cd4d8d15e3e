// What quorvel asks of the operating system, in one small interface with one implementation
// per system, chosen when the tool is built: CliSystemPosix.cpp on Linux, CliSystemWin32.cpp
// on Windows (with SignalsPosix.cpp or SignalsWin32.cpp for stopping). The commands call
// nothing else of the system (quorvel capture, a Linux command, aside).
//
// Paths are the tool's own: absolute ones as FullPath makes them, with '/' between their
// parts on both systems (Windows takes '/' as it takes '\'), in the ANSI code page on Windows
// as the library's interface takes them. A call that fails sets errno to the nearest POSIX
// reason (ENOENT, EACCES, EEXIST, ENOSPC, ...), so that the messages are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::cli::sys {

// A file descriptor on POSIX, a HANDLE on Windows; kNoFile is none on both.
using Handle = std::intptr_t;
inline constexpr Handle kNoFile = -1;

enum class Kind { missing, regular, directory, link, fifo, socket, characterDevice, blockDevice, other };

struct Info {
  Kind kind = Kind::missing;
  long long size = 0;
  std::uint64_t device = 0;  // with file: the same two numbers are the same file
  std::uint64_t file = 0;
  long long modified = 0;    // seconds since 1970
  bool ownedByUser = true;   // the user running quorvel owns it
  unsigned permissions = 0;  // POSIX permission bits (0 on Windows)
};

// ---- standard streams ---------------------------------------------------------------------
Handle StandardInput();  // in binary mode
bool InputIsTerminal();
bool ErrorIsTerminal();
// Whether standard error is a terminal that redraws a live line ("\r\033[K").
bool ErrorTakesLiveLine();
// Writes some of text to standard error: the bytes written, or -1.
long long WriteError(const char* text, std::size_t size);

// ---- open files ---------------------------------------------------------------------------
// Opens an existing file (or folder, pipe, device) for reading; unless wait, without waiting
// for a FIFO's writer. kNoFile with errno set.
Handle OpenForReading(const std::string& path, bool wait = false);
// Closes file (kNoFile: nothing); false when the close lost written data.
bool Close(Handle file);
bool InfoOf(Handle file, Info* info);
// What is at path: followLinks false looks at a link itself. false with errno set (ENOENT for
// nothing there).
bool InfoAt(const std::string& path, bool followLinks, Info* info);
// Reads up to size bytes: the bytes read, 0 at the end, -1 with errno set.
long long Read(Handle file, void* buffer, std::size_t size);
// Reads into the pieces in turn, as one read: the bytes read, 0 at the end, -1.
struct Piece {
  void* data;
  std::size_t size;
};
inline constexpr int kMaxPieces = 1024;
long long ReadPieces(Handle file, const Piece* pieces, int count);
long long Write(Handle file, const void* data, std::size_t size);
long long ReadAt(Handle file, std::uint64_t at, void* buffer, std::size_t size);
long long WriteAt(Handle file, std::uint64_t at, const void* data, std::size_t size);
bool Rewind(Handle file);
// The file will be read from start to end (a hint only).
void ReadsInOrder(Handle file);
// Waits until file has data to read (a pipe or terminal; other files at once) or a stop was
// asked: true when there is something to read (or its end).
bool WaitForInput(Handle file);
// Whether another open file holds the lock a recording holds while it writes its movie.
bool BeingWritten(Handle file);
// Makes the contents durable and the file readable by others as a settings file is.
bool FinishDurable(Handle file);

// ---- names --------------------------------------------------------------------------------
// The characters that end a folder's name in a path: '/' ('\\' too on Windows).
extern const char kSeparators[];
bool IsSeparator(char c);
// The full path as the library makes it: ".", ".." and repeated separators folded by name.
// Empty, with errno set, when it cannot be made.
std::string FullPath(const std::string& path);
// The path as FFmpeg's libraries take file names (UTF-8 on Windows); the path itself elsewhere.
std::string PathForLibraries(const std::string& path);
// How many characters of path are its root ("/", "C:/", "//server/share/"); 0 for none.
std::size_t RootLength(const std::string& path);
// Why a folder cannot take a new file (permission, a read-only file system), or "".
std::string WriteProblem(const std::string& folder);
// Creates a new file at pattern whose six X before the last suffixLength characters are
// replaced by a fresh name; kNoFile with errno set.
Handle CreateUnique(std::string* pattern, int suffixLength);
// Creates a new folder at pattern (ending in six X); false with errno set.
bool CreateUniqueFolder(std::string* pattern);
// The permissions a new file gets (POSIX bits after the umask; 0 on Windows).
unsigned NewFilePermissions();
bool RemoveFile(const std::string& path);
bool RemoveFolder(const std::string& path);
// Moves from over to, replacing a file there, once the change is on the disk.
bool MoveReplacing(const std::string& from, const std::string& to);
// Moves from to to only where nothing is at to.
bool MoveIfFree(const std::string& from, const std::string& to);
// The names in a folder ("." and ".." left out); false when it cannot be read.
bool NamesIn(const std::string& folder, std::vector<std::string>* names);

// ---- the run's files ----------------------------------------------------------------------
// The folder temporary files go in (TMPDIR, %TEMP%), and setting it for this process and the
// library.
std::string TemporaryFolder();
void SetTemporaryFolder(const std::string& folder);
// A file for the frames of later passes, gone when closed or the process ends; kNoFile.
Handle CreateSpool(const std::string& folder);
// A lock on a folder this run made, held until Unlock; kNoFile with *busy set when another
// run holds it.
Handle LockFolder(const std::string& folder, bool* busy);
void Unlock(Handle lock);
// A descriptor of the C runtime for the dialogs' report (QUORVEL_DIALOG_REPORT_FD), the whole
// of what was written to it, and closing it; -1 when none can be made.
int OpenReport();
std::string ReadReport(int report);
void CloseReport(int report);
void SetVariable(const char* name, const std::string& value);
void UnsetVariable(const char* name);
// Bytes this process has written so far, -1 when unknown.
long long BytesWritten();
// The file size limit of this process in bytes, -1 for none.
long long FileSizeLimit();
// Whether a dialog can be shown (a display on Linux; always on Windows).
bool DisplayAvailable();

// The file a repair is mended and finished in, beside its result. It is removed however the
// process ends (a kill included) until it is placed: on Linux an unnamed file, named for the
// library under a name a watching process removes; on Windows a file deleted when its handle,
// kept open until it is placed, closes.
class WorkFile {
 public:
  WorkFile() = default;
  ~WorkFile();
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  // A new file in folder with permissions (POSIX bits; ignored on Windows); false with errno.
  bool Create(const std::string& folder, unsigned permissions);
  Handle file() const { return file_; }
  // Written: the file gets its name for the library (".qv-repair-XXXXXX"); false with errno.
  bool Name();
  const std::string& name() const { return name_; }
  // The library has finished it (perhaps replacing the file under the name): keeps watching
  // what is there now.
  void Finished();
  // Placed at target: a new name (false, errno EEXIST, when something is there) or over
  // target; the work name is gone either way.
  bool PlaceNew(const std::string& target);
  bool PlaceOver(const std::string& target);
  // Removes it.
  void Discard();

 private:
  Handle file_ = kNoFile;
  std::string folder_;
  std::string name_;
  std::intptr_t watch_ = -1;  // Linux: the watcher's pipe
  std::intptr_t watcher_ = -1;
};

}  // namespace quorvel::cli::sys
