// The operating-system calls of the media layer on Linux (Os.h).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Os.h"

namespace quorvel::os {
namespace {

// Wraps Linux file, path, memory and signal calls, turning a failed call's errno into a Status
// that ToOSErr or ToOpenErr maps to an OSErr. Reads and writes carry their own offsets, so they
// don't depend on a shared file position. A staged file goes through OpenFolder, Create, writing
// and then Commit, which renames it over the final name; Abandon drops it instead. RunGuarded runs
// a callback under temporary signal handlers and reports a fault or exception as false, using a
// per-thread pointer to find the way back.
int Fd(NativeFile native) { return static_cast<int>(native); }

Kind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Kind::device;
  if (S_ISFIFO(mode)) return Kind::fifo;
  if (S_ISSOCK(mode)) return Kind::socket;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

// fsync of a folder's descriptor; a file system that cannot sync a folder has names as
// durable as they get.
Status SyncFolder(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS) return Status();
    return Status::Last();
  }
  return Status();
}

// ".qv-" and twelve random letters: 16 bytes, whatever the folder's path.
std::string FreshName() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without random bytes the name still differs per process and attempt.
    static unsigned counter = 0;
    const unsigned long seed = static_cast<unsigned long>(getpid()) * 7919u + ++counter;
    // The shift runs through 0, 8, 16 and 24, so the twelve bytes are the low four bytes of the
    // seed, repeated three times.
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (i % 4 * 8));
  }
  std::string name = ".qv-";
  // The -1 leaves out the terminating zero, so the index runs over 36 characters: a byte of 200
  // gives 200 % 36 = 20, the letter 'u'.
  for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

}  // namespace

// ---- reasons ------------------------------------------------------------------------------------

Status Status::Last() { return Status(errno); }
Status Status::Unsupported() { return Status(EOPNOTSUPP); }
bool Status::missing() const { return code_ == ENOENT; }
bool Status::exists() const { return code_ == EEXIST; }
bool Status::unsupported() const { return code_ == EOPNOTSUPP; }

// Several errno values share one OSErr, so the way back is lost; a caller that must tell them
// apart has to look at the Status first. A code without a case becomes ioErr.
OSErr Status::ToOSErr() const {
  switch (code_) {
    case 0:
      return noErr;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return dskFulErr;
    case EACCES:
    case EPERM:
      return permErr;
    case EROFS:
      return wPrErr;
    case ENOENT:
    case ENOTDIR:
      return dirNFErr;
    case EEXIST:
    case EISDIR:
      return dupFNErr;
    case ENAMETOOLONG:
      return bdNamErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

// For opening, a missing file or folder on the path is fnfErr instead of the dirNFErr that ToOSErr
// gives. ELOOP joins them here, while ToOSErr would make it ioErr.
OSErr Status::ToOpenErr() const {
  switch (code_) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return fnfErr;
    default:
      return ToOSErr();
  }
}

// ---- open files ---------------------------------------------------------------------------------

Status File::Close() {
  if (native_ == kNoFile) return Status();
  const int result = ::close(Fd(Release()));
  // After EINTR the descriptor is gone on Linux; the data is not known to be lost.
  return result == 0 || errno == EINTR ? Status() : Status::Last();
}

Status File::Duplicate(File* out) const {
  // F_DUPFD_CLOEXEC sets close-on-exec in the same step as the copy, so a program started by
  // another thread in between cannot inherit the descriptor.
  const int fd = ::fcntl(Fd(native_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Status::Last();
  *out = File(fd);
  return Status();
}

// Success with *got below size means that the file ended. Reading 20 bytes at offset 90 of a
// 100-byte file gets 10, then 0, and returns ok with *got at 10. After an error *got still counts
// the bytes already read.
Status File::ReadAt(UInt64 offset, void* buffer, std::size_t size, std::size_t* got) const {
  *got = 0;
  // off_t is signed: a larger offset would turn negative in the cast below.
  if (offset > static_cast<UInt64>(INT64_MAX)) return Status(EINVAL);
  auto* p = static_cast<UInt8*>(buffer);
  while (*got < size) {
    const ssize_t n = ::pread(Fd(native_), p + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Last();
    }
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return Status();
}

Status File::WriteAt(UInt64 offset, const void* data, std::size_t size) const {
  if (offset > static_cast<UInt64>(INT64_MAX)) return Status(EFBIG);
  const auto* p = static_cast<const UInt8*>(data);
  // A short write is followed by the next, so that ENOSPC or EFBIG after it surfaces as an
  // error rather than as a silent cut.
  while (size > 0) {
    const ssize_t n = ::pwrite(Fd(native_), p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Last();
    }
    // With no progress and no error the loop would never end, so a zero-byte write counts as an
    // I/O error.
    if (n == 0) return Status(EIO);
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<UInt64>(n);
  }
  return Status();
}

Status File::Size(UInt64* size) const {
  struct stat st;
  if (::fstat(Fd(native_), &st) != 0) return Status::Last();
  *size = static_cast<UInt64>(st.st_size);
  return Status();
}

Status File::Resize(UInt64 size) const {
  // The same signed limit as in WriteAt, reported as EFBIG so that ToOSErr gives dskFulErr. A file
  // made longer reads as zeros in the new part.
  if (size > static_cast<UInt64>(INT64_MAX)) return Status(EFBIG);
  if (::ftruncate(Fd(native_), static_cast<off_t>(size)) != 0) return Status::Last();
  return Status();
}

Status File::Sync() const {
  while (::fsync(Fd(native_)) != 0) {
    if (errno != EINTR) return Status::Last();
  }
  return Status();
}

void File::StartWriteBack() const {
  // Offset 0 with length 0 covers the file to its end. The call only starts writing dirty pages
  // and its result is ignored, so it promises nothing about durability; that takes Sync.
  if (native_ != kNoFile) ::sync_file_range(Fd(native_), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status File::KindOf(Kind* kind) const {
  struct stat st;
  if (::fstat(Fd(native_), &st) != 0) return Status::Last();
  *kind = KindOfMode(st.st_mode);
  return Status();
}

Status File::TryLock(Lock lock, bool* busy) const {
  *busy = false;
  // An open-file-description lock: it belongs to this open file (and its duplicates), not to
  // the process, so two opens in one process see each other's locks.
  struct flock range {};
  // The braces above zero the whole struct: a length of 0 stretches the lock to the end of the
  // file however it grows, and open-file-description locks require l_pid to be 0.
  range.l_type = lock == Lock::shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  if (::fcntl(Fd(native_), F_OFD_SETLK, &range) == 0) return Status();
  // Another holder's conflicting lock is not an error: the call returns at once with ok and *busy
  // set, so callers must check both.
  if (errno == EAGAIN || errno == EACCES) {
    *busy = true;
    return Status();
  }
  return Status();  // no locks on this file system: nothing to honour
}

Status OpenForReading(const std::string& path, File* out, Kind* kind) {
  // O_NONBLOCK keeps the open from hanging on a fifo that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The caller gets *kind to refuse what it cannot
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Status::Last();
  File file(fd);
  if (Status status = file.KindOf(kind); !status.ok()) return status;
  // The flag was needed only for the open; it is cleared so that later reads wait for data instead
  // of failing with EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *out = std::move(file);
  return Status();
}

Status OpenForUpdate(const std::string& path, File* out) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Status::Last();
  *out = File(fd);
  return Status();
}

Status CreateExclusive(const std::string& path, File* out) {
  // O_EXCL makes the check and the creation one step. A name already taken, even by a dangling
  // link, fails with EEXIST, which exists() recognises.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Last();
  *out = File(fd);
  return Status();
}

Status CreateTemporaryFile(File* out) {
  const std::string folder = TemporaryFolder();
  // O_TMPFILE gives a file without a name, so nothing is left behind however the process ends.
  // Where that is refused, the fallback makes a named file and unlinks it at once, leaving it
  // alive only through its descriptor.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = folder + "/quorvel-sound-XXXXXX";
    // mkostemp writes the chosen letters over the X's in place, so name then holds the real path
    // for the unlink.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Status::Last();
    ::unlink(name.c_str());
  }
  *out = File(fd);
  return Status();
}

Status CopyRange(const File& from, UInt64 fromOffset, const File& to, UInt64 toOffset, std::size_t size,
                 std::size_t* copied) {
  *copied = 0;
  if (fromOffset > static_cast<UInt64>(INT64_MAX) || toOffset > static_cast<UInt64>(INT64_MAX)) {
    return Status(EINVAL);
  }
  // The kernel advances these two offsets itself and leaves the files' own positions alone, so the
  // loop needs no arithmetic on them.
  auto in = static_cast<off_t>(fromOffset);
  auto out = static_cast<off_t>(toOffset);
  while (*copied < size) {
    const ssize_t n = ::copy_file_range(Fd(from.native()), &in, Fd(to.native()), &out, size - *copied, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a refusal before the first byte becomes Unsupported, so the caller can start over
      // with a buffer from the original offsets. After a partial copy the plain error is returned,
      // with *copied telling how far it got.
      if (*copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        return Status::Unsupported();
      }
      return Status::Last();
    }
    if (n == 0) break;  // the source ends
    *copied += static_cast<std::size_t>(n);
  }
  return Status();
}

// ---- paths --------------------------------------------------------------------------------------

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string PathForLibraries(const std::string& path) { return path; }

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes every descriptor of this process that is open on the same file, matched by device and
// inode, so other paths and hard links to it count too. Call it only when none of them is still in
// use. Returns how many matched, or 0 when the file or /proc cannot be read.
int CloseLostDescriptorsOn(const std::string& libraryPath) {
  struct stat want {};
  if (stat(libraryPath.c_str(), &want) != 0) return 0;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  // Collected first and closed after the listing, because each close would change the folder being
  // read.
  std::vector<int> lost;
  while (const dirent* entry = readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    struct stat seen {};
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself uses.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(folder)) continue;
    if (fstat(int(fd), &seen) == 0 && seen.st_dev == want.st_dev && seen.st_ino == want.st_ino) {
      lost.push_back(int(fd));
    }
  }
  closedir(folder);
  for (int fd : lost) close(fd);
  return int(lost.size());
}

// Does not follow a final link, so a dangling link is Kind::link here but Kind::missing in
// KindOfTarget. A missing name is an ok Status with that kind; only other failures are errors.
Status KindOf(const std::string& path, Kind* kind) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::Last();
    *kind = Kind::missing;
    return Status();
  }
  *kind = KindOfMode(st.st_mode);
  return Status();
}

Status KindOfTarget(const std::string& path, Kind* kind) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::Last();
    *kind = Kind::missing;
    return Status();
  }
  *kind = KindOfMode(st.st_mode);
  return Status();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Status::Last();
  return Status();
}

Status RenameOver(const std::string& from, const std::string& to) {
  // rename replaces an existing file in one step, so others see the old file or the new one. It
  // works only within one file system, and the new name is durable only after SyncFolderOf.
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::Last();
  return Status();
}

Status SyncFolderOf(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Last();
  File folder(fd);
  return SyncFolder(fd);
}

// ---- temporary folders --------------------------------------------------------------------------

std::string TemporaryFolder() {
  // secure_getenv returns null in a program running with raised privileges, so the caller's TMPDIR
  // is then ignored and /tmp is used.
  const char* root = secure_getenv("TMPDIR");
  if (root == nullptr || root[0] == '\0') root = "/tmp";
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Status CreateTemporaryFolder(const std::string& prefix, std::string* path) {
  // mkdtemp fills in the X's inside this string, which then becomes the result; *path is untouched
  // on failure.
  std::string pattern = TemporaryFolder() + "/" + prefix + "XXXXXX";
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return Status::Last();
  *path = std::move(pattern);
  return Status();
}

void RestrictFolderFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ::fchmodat(fd, entry->d_name, S_IRUSR | S_IWUSR, 0);
  }
  ::closedir(dir);
}

void RemoveFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir != nullptr) {
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    ::closedir(dir);
    // Without AT_REMOVEDIR this removes files only. A subfolder stays, and the rmdir below then
    // fails, with nothing reported.
    for (const std::string& name : names) ::unlinkat(AT_FDCWD, (folder + "/" + name).c_str(), 0);
  }
  ::rmdir(folder.c_str());
}

// ---- staged files -------------------------------------------------------------------------------

StagedFile::~StagedFile() {
  if (!done_) Abandon();
}

// The later steps work relative to this descriptor, so they stay in the same folder even if it is
// renamed meanwhile. Must succeed before KindIn, Create or Commit.
Status StagedFile::OpenFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Last();
  folder_ = File(fd);
  folderPath_ = folder;
  return Status();
}

Status StagedFile::KindIn(const std::string& name, Kind* kind, unsigned* permissions) const {
  *permissions = 0;
  struct stat st;
  if (::fstatat(Fd(folder_.native()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Status::Last();
    *kind = Kind::missing;
    return Status();
  }
  *kind = KindOfMode(st.st_mode);
  *permissions = st.st_mode & 07777;
  return Status();
}

// A negative value keeps the mode that 0666 and the umask give. Otherwise fchmod sets the exact
// bits, which the umask does not trim; its failure is ignored. name_ stays empty for an unnamed
// file, and NameIt relies on that.
Status StagedFile::Create(int permissions) {
  const int folder = Fd(folder_.native());
  int fd = -1;
  // Unnamed where the file system has such files and /proc can name it later.
  if (::access("/proc/self/fd", X_OK) == 0) fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::string name = FreshName();
      fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        name_ = std::move(name);
      } else if (errno != EEXIST) {
        return Status::Last();
      }
    }
    if (fd < 0) return Status(EEXIST);
  }
  file_ = File(fd);
  if (permissions >= 0) (void)::fchmod(fd, static_cast<mode_t>(permissions));
  return Status();
}

// Gives an unnamed file a name by linking its /proc entry, followed to the file itself. linkat
// cannot replace an existing name, so the file gets a fresh one first and Commit then renames it
// over the target.
Status StagedFile::NameIt() {
  if (!name_.empty()) return Status();
  const std::string self = "/proc/self/fd/" + std::to_string(Fd(file_.native()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = FreshName();
    if (::linkat(AT_FDCWD, self.c_str(), Fd(folder_.native()), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      return Status();
    }
    if (errno != EEXIST) return Status::Last();
  }
  return Status(EEXIST);
}

// Syncs the folder, not the file's contents; those need File::Sync beforehand if they must survive
// a crash along with the name. When naming or renaming fails, done_ stays false and Abandon can
// still remove the staged file.
Status StagedFile::Commit(const std::string& name) {
  if (done_) return Status(EBADF);
  if (Status status = NameIt(); !status.ok()) return status;
  const int folder = Fd(folder_.native());
  if (::renameat(folder, name_.c_str(), folder, name.c_str()) != 0) return Status::Last();
  // Set before the folder sync: the file already has its final name, so even if the sync reports
  // an error, Abandon must not touch it.
  done_ = true;
  name_.clear();
  return SyncFolder(folder);
}

void StagedFile::Abandon() {
  // An unnamed file needs no unlink; it disappears with its last descriptor.
  if (!done_ && !name_.empty()) ::unlinkat(Fd(folder_.native()), name_.c_str(), 0);
  name_.clear();
  done_ = true;
}

// ---- processors and memory ----------------------------------------------------------------------

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on, which can be fewer than the machine has. The
  // fallback may report 0 for unknown, hence the minimum of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// dlclose has no way to wait for threads that run the library's code, and a thread cannot
// drop the last reference on the code it runs and return. So the first hold marks the
// loaded library as never unloaded (RTLD_NODELETE): a host that dlcloses it while a session
// lives, or later, leaves it mapped, and a later dlopen finds the same library. The reference
// dlopen adds is given back when the hold goes; the mark stays. In a program the library is
// linked into, dlopen by its name finds the program, which is never unloaded anyway.
ImageHold::ImageHold() {
  Dl_info info{};
  // Any function compiled into this image would do; its address lets dladdr find the file it was
  // loaded from.
  const auto* inImage = reinterpret_cast<const void*>(&UsableCores);
  if (dladdr(inImage, &info) != 0 && info.dli_fname != nullptr) {
    module_ = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

ImageHold::~ImageHold() {
  if (module_ != nullptr) dlclose(module_);
}

void* AllocateAligned(std::size_t alignment, std::size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  // Catches a sum that wrapped around near the top of the range. Normally 100 bytes at alignment
  // 64 round up to 128.
  if (rounded < bytes) return nullptr;
  return std::aligned_alloc(alignment, rounded);
}

void FreeAligned(void* memory) { std::free(memory); }

// ---- the fault guard ----------------------------------------------------------------------------

namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kSignalCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

// Points to the jump buffer of the innermost RunGuarded on this thread, or is null outside one.
// Signal handlers are shared by the process, so this is how OnFault tells a guarded thread from
// others.
thread_local sigjmp_buf* activeGuard = nullptr;

void OnFault(int signal) {
  // The signal number is never 0, so sigsetjmp returns nonzero and RunGuarded takes its fault
  // branch. The frames in between are dropped without running destructors, so whatever the step
  // held stays unreleased.
  if (activeGuard != nullptr) siglongjmp(*activeGuard, signal);
  // A fault outside any guard (another thread while this handler is installed): fall back
  // to the default action.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Keeps an exception from leaving RunGuarded before the thread's guard and the host's handlers are
// put back.
void RunCatchingExceptions(void (*step)(void*), void* context, volatile bool* threw) {
  try {
    step(context);
  } catch (...) {
    *threw = true;
  }
}

}  // namespace

// Returns true only when step ran to its end. Calls may nest: the inner one saves the outer guard
// and restores it. The handlers are replaced for the whole process while step runs.
bool RunGuarded(void (*step)(void* context), void* context) {
  struct sigaction hostHandlers[kSignalCount];
  struct sigaction guardHandler {};
  guardHandler.sa_handler = OnFault;
  sigemptyset(&guardHandler.sa_mask);
  guardHandler.sa_flags = 0;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kGuardedSignals[i], &guardHandler, &hostHandlers[i]);
  }

  sigjmp_buf jump;
  // Volatile, like the flags below, so that the values are still defined after siglongjmp returns
  // into this frame.
  sigjmp_buf* volatile outerGuard = activeGuard;
  volatile bool faulted = false;
  volatile bool threw = false;
  // The saved signal mask is restored by the jump, so the faulting signal is unblocked again.
  if (sigsetjmp(jump, 1) == 0) {
    activeGuard = &jump;
    RunCatchingExceptions(step, context, &threw);
  } else {
    faulted = true;
  }
  // Must happen on both paths, because jump dies with this frame and a later fault must not land
  // in it.
  activeGuard = outerGuard;

  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kGuardedSignals[i], &hostHandlers[i], nullptr);
  }
  return !(faulted || threw);
}

}  // namespace quorvel::os
