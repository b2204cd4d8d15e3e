// What the media layer asks of the operating system, in one small interface with one
// implementation per system, chosen when the library is built: OsPosix.cpp on Linux,
// OsWin32.cpp on Windows. Nothing else under platform/ or src/ calls the system's file,
// process or signal calls directly (the dialog helper's process and socket aside).
//
// Files are read and written at explicit offsets: no call depends on a position kept by the
// system, so a duplicated file shares nothing with its original but the file itself. A failed
// call returns a Status with the system's own reason, which the caller turns into the media
// layer's code in the way that suits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/MacTypes.h"

namespace quorvel::os {

// A file descriptor on POSIX, a HANDLE on Windows; -1 is none on both.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// The reason a system call failed (errno, or GetLastError on Windows), or none.
class Status {
 public:
  constexpr Status() = default;
  constexpr explicit Status(int code) : code_(code) {}
  // The reason of the call that failed just now on this thread.
  static Status Last();
  // Something the system cannot do here (a copy between these files, a lock on this file
  // system): the caller takes another way.
  static Status Unsupported();

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }
  // Nothing at the path (the last component missing).
  bool missing() const;
  // Something already at the path.
  bool exists() const;
  bool unsupported() const;

  // The media layer's code: a full file system, an exhausted quota or a file over its size
  // limit is dskFulErr, a refused permission permErr, a read-only file system wPrErr, a
  // missing or non-directory path component dirNFErr, something already at the path
  // dupFNErr, a name too long bdNamErr, no memory memFullErr, anything unexpected ioErr.
  OSErr ToOSErr() const;
  // The same for opening a file that should already exist: the file, or a folder on its
  // way, missing (or a loop of links instead) is fnfErr.
  OSErr ToOpenErr() const;

 private:
  int code_ = 0;
};

// The characters that take a name out of its folder: separators (and a drive's colon).
#if defined(_WIN32)
inline constexpr char kPathSeparators[] = "/\\:";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

// The folder part of path ("." when it has none, the root itself for a name at the root) and
// its last component, split at the system's separators ('/'; '\\' too on Windows).
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// A path of this layer (in the ANSI code page on Windows) as the libraries under it take
// their file names (libx264 takes UTF-8 on Windows); the path itself elsewhere.
std::string PathForLibraries(const std::string& path);

// What a path names. Links are not followed by KindOf, so link is a kind of its own there.
enum class Kind { missing, regular, directory, device, fifo, socket, link, other };

// An open file, closed with its object.
class File {
 public:
  File() = default;
  explicit File(NativeFile native) : native_(native) {}
  ~File() { (void)Close(); }
  File(File&& other) noexcept : native_(other.Release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      (void)Close();
      native_ = other.Release();
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return native_ != kNoFile; }
  NativeFile native() const { return native_; }
  NativeFile Release() {
    const NativeFile native = native_;
    native_ = kNoFile;
    return native;
  }
  // Closes the file; the error of a close that lost written data. Closing a closed file
  // does nothing.
  Status Close();

  // Another handle on the same open file (locks taken on this one are its too).
  Status Duplicate(File* out) const;
  // Reads up to size bytes at offset; *got is less than size only where the file ends.
  Status ReadAt(UInt64 offset, void* buffer, std::size_t size, std::size_t* got) const;
  // Writes all of data at offset, or fails.
  Status WriteAt(UInt64 offset, const void* data, std::size_t size) const;
  Status Size(UInt64* size) const;
  // Cuts or extends the file to size bytes.
  Status Resize(UInt64 size) const;
  // Waits until the contents are on the device.
  Status Sync() const;
  // Starts writing back what is written so far, without waiting, so that a later Sync finds
  // little left to do. Only a hint: where the system has no such call it does nothing.
  void StartWriteBack() const;
  Status KindOf(Kind* kind) const;

  // A lock over the whole file, held by this open file until it closes, that the other
  // open files of this layer honour: a shared one for reading, an exclusive one for
  // writing. *busy is set when another open file holds a lock in the way; where the file
  // system has no locks the call succeeds without one.
  enum class Lock { shared, exclusive };
  Status TryLock(Lock lock, bool* busy) const;

 private:
  NativeFile native_ = kNoFile;
};

// Opens an existing file for reading without waiting (a FIFO is not waited on) and says
// what it is: the caller refuses what it cannot read. Reads of a file so opened wait as
// usual.
Status OpenForReading(const std::string& path, File* out, Kind* kind);
// Opens an existing file (or device) for reading and writing, keeping its contents.
Status OpenForUpdate(const std::string& path, File* out);
// Creates a new file for reading and writing; exists() when something is at the path.
Status CreateExclusive(const std::string& path, File* out);
// An unnamed file in the temporary folder, gone when it is closed (or the process ends).
Status CreateTemporaryFile(File* out);

// Copies size bytes of from, at fromOffset, to the file to at toOffset, inside the system
// (no pass through this process's memory). Unsupported() when the system cannot copy between
// these files before a byte is copied: the caller copies through a buffer then. *copied says
// how far it came.
Status CopyRange(const File& from, UInt64 fromOffset, const File& to, UInt64 toOffset, std::size_t size,
                 std::size_t* copied);

// Closes the C library's descriptors of this process that are open on the file at path (a
// path in the form PathForLibraries gives): those a library opened and lost on a failure
// path, which would keep the file open until the process ends (and, on Windows, keep it and
// its folder from being removed). The stream that held such a descriptor must never be used
// again. How many were closed.
int CloseLostDescriptorsOn(const std::string& libraryPath);

// What is at path, links not followed; a missing path is Kind::missing with an ok status.
Status KindOf(const std::string& path, Kind* kind);
// The same, links followed.
Status KindOfTarget(const std::string& path, Kind* kind);
// Removes the file (or link) at path; a directory is not removed.
Status RemoveFile(const std::string& path);
// Renames from to to in one step, replacing a file at to.
Status RenameOver(const std::string& from, const std::string& to);
// Makes the names in the folder that holds path durable (a file made, replaced or removed
// there). A file system that cannot sync a folder is taken as durable already.
Status SyncFolderOf(const std::string& path);

// The folder for temporary files and folders: TMPDIR when it is set and not empty (and the
// process is not running with raised privileges), else /tmp; %TEMP% on Windows. Without a
// trailing separator.
std::string TemporaryFolder();
// Makes a new folder in the temporary folder, named prefix and random letters, that only
// this user may open; *path its path.
Status CreateTemporaryFolder(const std::string& prefix, std::string* path);
// Restricts the files of folder to this user (files made by a library that does not say).
void RestrictFolderFiles(const std::string& folder);
// Removes the files of folder and the folder itself, as far as it can.
void RemoveFolder(const std::string& folder);

// A new file in a folder that takes a name there only once it is whole.
//
// It is made unnamed where the system can (a process killed while writing it leaves
// nothing behind), else under a fresh name of its own (".qv-" and random letters, created
// exclusively) that is removed when the file is abandoned. Every name is made relative to
// the folder, so a long path is never cut into another file's name.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();  // abandons a file not committed
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Opens the folder the file will be made in.
  Status OpenFolder(const std::string& folder);
  // What is at name in the folder, links not followed; *permissions its permission bits
  // (0 where the system has none).
  Status KindIn(const std::string& name, Kind* kind, unsigned* permissions) const;
  // Makes the new file; permissions, when not negative, are set on it.
  Status Create(int permissions);
  // The new file, open for reading and writing.
  const File& file() const { return file_; }
  // Puts the file at name in the folder, replacing what is there, and makes the name
  // durable. The caller has synced the contents.
  Status Commit(const std::string& name);
  // Removes the file (a named one; an unnamed one goes with its handle).
  void Abandon();
  // Committed or abandoned.
  bool finished() const { return done_; }

 private:
  Status NameIt();

  File folder_;
  std::string folderPath_;
  File file_;
  std::string name_;  // the fresh name in the folder, empty while unnamed
  bool done_ = false;
};

// The processors this process may run on (at least 1).
int UsableCores();

// A reference on the loaded image of the library that holds this code, kept for as long as
// the object lives: whatever runs the library's code on threads of its own (a compression
// session's encoder threads) holds one, so that a host unloading the library while they
// run leaves the image loaded until they are gone instead of taking the code from under
// them. Windows counts it on the DLL; on POSIX systems the first hold keeps the library
// loaded until the process ends (dlclose cannot wait for threads); in a program the library
// is linked into it changes nothing.
class ImageHold {
 public:
  ImageHold();
  ~ImageHold();
  ImageHold(const ImageHold&) = delete;
  ImageHold& operator=(const ImageHold&) = delete;

 private:
  void* module_ = nullptr;
};

// Memory aligned to alignment (a power of two), released with FreeAligned; nullptr when
// there is none.
void* AllocateAligned(std::size_t alignment, std::size_t bytes);
void FreeAligned(void* memory);

// Runs step(context) on this thread under a guard against processor faults (a bad access,
// an illegal instruction, a division trap) and escaping C++ exceptions. True when the step
// finished. The host's own handlers stand again afterwards. A fault unwinds to the guard
// without running the destructors of the frames it leaves, so the step must hold nothing
// that needs one; a fault on another thread or a stack overflow is not caught.
bool RunGuarded(void (*step)(void* context), void* context);

}  // namespace quorvel::os
