// The tool's system calls on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <random>

#include "CliSystem.h"
#include "Signals.h"
#include "platform/FoldPath.h"

namespace quorvel::cli::sys {
namespace {

// The shared Handle type is wide enough to hold a Win32 HANDLE as well; here it carries a plain
// descriptor, so narrowing it to int loses nothing.
int Fd(Handle file) { return static_cast<int>(file); }

void Fill(const struct stat& st, Info* info) {
  if (S_ISREG(st.st_mode)) {
    info->kind = Kind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info->kind = Kind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    // Seen only when the caller used lstat: stat and fstat report what a link leads to.
    info->kind = Kind::link;
  } else if (S_ISFIFO(st.st_mode)) {
    info->kind = Kind::fifo;
  } else if (S_ISSOCK(st.st_mode)) {
    info->kind = Kind::socket;
  } else if (S_ISCHR(st.st_mode)) {
    info->kind = Kind::characterDevice;
  } else if (S_ISBLK(st.st_mode)) {
    info->kind = Kind::blockDevice;
  } else {
    info->kind = Kind::other;
  }
  info->size = st.st_size;
  info->device = st.st_dev;
  info->file = st.st_ino;
  info->modified = st.st_mtime;
  // Compared with the real user, not the effective one.
  info->ownedByUser = st.st_uid == getuid();
  // Drops the file type bits and keeps the set-id and sticky bits with the rights: 0100644 becomes
  // 0644.
  info->permissions = st.st_mode & 07777;
}

}  // namespace

const char kSeparators[] = "/";
bool IsSeparator(char c) { return c == '/'; }

Handle StandardInput() { return STDIN_FILENO; }
bool InputIsTerminal() { return isatty(STDIN_FILENO) != 0; }
bool ErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }
bool ErrorTakesLiveLine() { return ErrorIsTerminal(); }
long long WriteError(const char* text, std::size_t size) { return write(STDERR_FILENO, text, size); }

Handle OpenForReading(const std::string& path, bool wait) {
  // Without wait, O_NONBLOCK lets a FIFO that has no writer open at once instead of blocking, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. The non-blocking mode stays on
  // the descriptor for later reads.
  return open(path.c_str(), wait ? O_RDONLY | O_CLOEXEC : O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// Closing kNoFile counts as success, so callers need not test for it first.
bool Close(Handle file) { return file == kNoFile || close(Fd(file)) == 0; }

bool InfoOf(Handle file, Info* info) {
  struct stat st {};
  if (fstat(Fd(file), &st) != 0) return false;
  Fill(st, info);
  return true;
}

bool InfoAt(const std::string& path, bool followLinks, Info* info) {
  struct stat st {};
  if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  Fill(st, info);
  return true;
}

long long Read(Handle file, void* buffer, std::size_t size) { return read(Fd(file), buffer, size); }

// One readv fills the pieces in order. The count returned may be short and end in the middle of a
// piece.
long long ReadPieces(Handle file, const Piece* pieces, int count) {
  iovec parts[kMaxPieces];
  for (int i = 0; i < count && i < kMaxPieces; ++i) parts[i] = {pieces[i].data, pieces[i].size};
  return readv(Fd(file), parts, count < IOV_MAX ? count : IOV_MAX);
}

long long Write(Handle file, const void* data, std::size_t size) { return write(Fd(file), data, size); }

long long ReadAt(Handle file, std::uint64_t at, void* buffer, std::size_t size) {
  // pread leaves the file position alone, so these reads do not disturb Read on the same handle.
  return pread(Fd(file), buffer, size, static_cast<off_t>(at));
}

long long WriteAt(Handle file, std::uint64_t at, const void* data, std::size_t size) {
  return pwrite(Fd(file), data, size, static_cast<off_t>(at));
}

bool Rewind(Handle file) { return lseek(Fd(file), 0, SEEK_SET) == 0; }

// Only advice to the kernel, so its result is ignored; a length of 0 means up to the end of the
// file.
void ReadsInOrder(Handle file) { posix_fadvise(Fd(file), 0, 0, POSIX_FADV_SEQUENTIAL); }

// Returns false only when a stop was asked. Everything else, a hang-up or a failed poll included,
// returns true, so that the caller's next read meets the data, the end or the error itself.
bool WaitForInput(Handle file) {
  if (StopFd() < 0) return true;
  for (;;) {
    pollfd fds[2] = {{Fd(file), POLLIN, 0}, {StopFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // A signal interrupted the wait: polling again also notices a stop descriptor that has
      // become readable meanwhile.
      if (errno == EINTR) continue;
      return true;
    }
    // The stop descriptor decides alone: if input and a stop arrive together, the stop wins.
    return (fds[1].revents & POLLIN) == 0;
  }
}

// Asks whether a read lock on the whole file (start and length 0) would be refused, without taking
// one. The kernel sets l_type to F_UNLCK when nothing conflicts; a writer's lock leaves F_WRLCK
// there. A query that fails counts as not being written.
bool BeingWritten(Handle file) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(Fd(file), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// The mode is set before fsync so that the flush covers it along with the data.
bool FinishDurable(Handle file) { return fchmod(Fd(file), 0644) == 0 && fsync(Fd(file)) == 0; }

std::string FullPath(const std::string& path) {
  std::string whole;
  // A relative path is put behind the current folder: "a/b" in "/home/u" becomes "/home/u/a/b"
  // before folding. An empty result means the current folder could not be read.
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return "";
    whole = std::string(cwd) + "/";
  }
  whole += path;
  return quorvel::core::FoldAbsolutePath(whole);
}

std::string PathForLibraries(const std::string& path) { return path; }

std::size_t RootLength(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

std::string WriteProblem(const std::string& folder) {
  if (access(folder.c_str(), W_OK) != 0) {
    if (errno == EROFS) return folder + " is on a read-only file system";
    return "no permission to write in " + folder;
  }
  return "";
}

// The six X before the suffix are overwritten in the caller's string, which then holds the real
// name: "a-XXXXXX.tmp" goes with a suffixLength of 4.
Handle CreateUnique(std::string* pattern, int suffixLength) { return mkstemps(pattern->data(), suffixLength); }

bool CreateUniqueFolder(std::string* pattern) { return mkdtemp(pattern->data()) != nullptr; }

unsigned NewFilePermissions() {
  // The mask can only be read by setting another, so it is put back at once. A mask of 022 gives
  // 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool RemoveFolder(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool MoveReplacing(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

bool MoveIfFree(const std::string& from, const std::string& to) {
  // The kernel checks for an existing target and renames in one step, so a file that appears at
  // the last moment is not overwritten; the call fails with EEXIST.
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool NamesIn(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  return true;
}

std::string TemporaryFolder() {
  const char* root = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return root != nullptr && root[0] != '\0' ? root : "/tmp";
}

void SetTemporaryFolder(const std::string& folder) { setenv("TMPDIR", folder.c_str(), 1); }

Handle CreateSpool(const std::string& folder) {
  // An unnamed file: nothing is left behind, whatever ends the process.
  int spool = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Where O_TMPFILE is refused, a named file is made and its name removed at once; the open
  // descriptor keeps the data until it is closed.
  if (spool < 0) {
    std::string name = folder + "/quorvel-frames-XXXXXX";
    spool = mkstemp(name.data());
    if (spool >= 0) unlink(name.c_str());
  }
  return spool;
}

Handle LockFolder(const std::string& folder, bool* busy) {
  *busy = false;
  // The lock is on the folder itself, so no lock file is left over. O_NOFOLLOW refuses a symbolic
  // link as the last part of the path.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kNoFile;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept because close may change errno, which the caller reads for the reason.
    const int error = errno;
    *busy = error == EWOULDBLOCK;
    close(fd);
    errno = error;
    return kNoFile;
  }
  return fd;
}

void Unlock(Handle lock) { Close(lock); }

int OpenReport() { return memfd_create("quorvel-dialog-report", MFD_CLOEXEC); }

std::string ReadReport(int report) {
  std::string text;
  // Writing left the shared position at the end, so reading starts over from 0.
  if (lseek(report, 0, SEEK_SET) == 0) {
    char buffer[1024];
    ssize_t n;
    while ((n = read(report, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void CloseReport(int report) { close(report); }

void SetVariable(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

void UnsetVariable(const char* name) { unsetenv(name); }

long long BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  // The file is made of pairs such as "rchar: 120" and "wchar: 64"; this would return 64, the
  // bytes passed to write calls, whether or not they reached a disk.
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

long long FileSizeLimit() {
  rlimit limit{};
  // The soft limit is the one enforced; -1 stands for no limit as well as for one that cannot be
  // read.
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<long long>(limit.rlim_cur);
  }
  return -1;
}

bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// ---- the repair's work file -------------------------------------------------------------------
//
// The copy is mended as an unnamed file beside the result and given a name of its own only for
// the library to finish it. A name is removed should this process end before it is released:
// a process of its own, in a session of its own (so that a signal to the terminal's process
// group leaves it), waits on a pipe that only this process writes. The pipe reads its end when
// this process ends, however it ends (SIGKILL included); a byte written first releases the name.
namespace {

// If the pipe or the fork fails, both outputs keep their values and the work goes on without a
// watch.
void StartWatch(const std::string& name, std::intptr_t* pipeEnd, std::intptr_t* watcher) {
  int fds[2];
  // Close-on-exec keeps programs started later from holding the write end open, which would hide
  // this process's end from the watcher.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Taken before the fork, so the child only uses a pointer and allocates nothing.
  const char* path = name.c_str();
  const pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe after a fork in a process with threads.
    close(fds[1]);
    setsid();
    // Lets go of the tool's own streams: otherwise a program reading the tool's output through a
    // pipe would not see its end while the watcher lives.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    char byte = 0;
    ssize_t got;
    do {
      got = read(fds[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    // Zero bytes means the write end closed without a release, so the name is removed; one byte
    // means leave it.
    if (got == 0) unlink(path);
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent, which
    // would print their text twice.
    _exit(0);
  }
  close(fds[0]);
  if (child < 0) {
    close(fds[1]);
    return;
  }
  *pipeEnd = fds[1];
  *watcher = child;
}

// The name is placed or removed: the watch ends without touching it.
void ReleaseWatch(std::intptr_t* pipeEnd, std::intptr_t* watcher) {
  // A negative end means no watch is running, so a repeated release does nothing.
  if (*pipeEnd < 0) return;
  const char byte = 1;
  if (write(static_cast<int>(*pipeEnd), &byte, 1) != 1) {
    // A watch that cannot be told is ended below and removes nothing once it has read.
  }
  close(static_cast<int>(*pipeEnd));
  *pipeEnd = -1;
  // Collects the child so that no zombie remains; a signal during the wait only repeats it.
  while (waitpid(static_cast<pid_t>(*watcher), nullptr, 0) < 0 && errno == EINTR) {
  }
  *watcher = -1;
}

}  // namespace

WorkFile::~WorkFile() { Discard(); }

bool WorkFile::Create(const std::string& folder, unsigned permissions) {
  folder_ = folder;
  // Opened without O_EXCL, which would forbid giving the file a name later.
  file_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file_ < 0) {
    // No unnamed files on this file system: a fresh name from the start, watched at once.
    std::string name = folder + "/.qv-repair-XXXXXX";
    file_ = mkostemp(name.data(), O_CLOEXEC);
    if (file_ < 0) {
      file_ = kNoFile;
      return false;
    }
    name_ = name;
    StartWatch(name_, &watch_, &watcher_);
  }
  // fchmod is not cut by the umask, so the file gets exactly these permissions; until here it was
  // 0600.
  fchmod(Fd(file_), permissions);
  return true;
}

// Gives the unnamed file a name, or keeps the one Create had to use. The descriptor is closed
// either way, so from here on the file is reached by name only.
bool WorkFile::Name() {
  bool named = true;
  if (name_.empty()) {
    // A fresh name in the folder (".qv-repair-" and random letters), watched from before it
    // exists.
    std::random_device seed;
    std::mt19937 pick(seed());
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string self = "/proc/self/fd/" + std::to_string(file_);
    named = false;
    errno = EEXIST;
    for (int attempt = 0; attempt < 100 && !named; ++attempt) {
      std::string name = folder_ + "/.qv-repair-";
      for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
      StartWatch(name, &watch_, &watcher_);
      // Linking through /proc/self/fd, with the link followed, names an O_TMPFILE file without
      // special privileges.
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = name;
        named = true;
        break;
      }
      const int error = errno;
      ReleaseWatch(&watch_, &watcher_);
      errno = error;
      // Only a name already taken is worth another try; any other error would come back each time.
      if (error != EEXIST) break;
    }
  }
  const int error = errno;
  close(Fd(file_));
  file_ = kNoFile;
  errno = error;
  return named;
}

// Nothing to do here: the watch goes by path, so it also covers a file that has replaced the first
// one under the same name.
void WorkFile::Finished() {}

bool WorkFile::PlaceNew(const std::string& target) {
  // link fails on an existing name: a new name that must still be free.
  const bool placed = link(name_.c_str(), target.c_str()) == 0;
  const int error = errno;
  // The file now has two names if the link succeeded; removing the work name leaves the target. On
  // failure the work file goes with it.
  Discard();
  errno = error;
  return placed;
}

bool WorkFile::PlaceOver(const std::string& target) {
  // The finished movie replaces the recording in one step.
  const bool placed = rename(name_.c_str(), target.c_str()) == 0;
  const int error = errno;
  // The rename used up the work name, so Discard must not unlink it.
  if (placed) name_.clear();
  Discard();
  errno = error;
  return placed;
}

void WorkFile::Discard() {
  if (file_ != kNoFile) close(Fd(file_));
  file_ = kNoFile;
  // Unlinked before the watch is released: should the process end in between, the watcher still
  // removes the name. With the fields reset, a second call, such as the destructor's, does
  // nothing.
  if (!name_.empty()) unlink(name_.c_str());
  name_.clear();
  ReleaseWatch(&watch_, &watcher_);
}

}  // namespace quorvel::cli::sys
