// The operating-system calls of the media layer on Windows (Os.h).
//
// Paths come in the ANSI code page, as the interface takes them; they are widened with
// MultiByteToWideChar(CP_ACP) and only the wide calls are used, so a folder whose name holds
// characters beyond ASCII works. Every file is opened with FILE_SHARE_READ, FILE_SHARE_WRITE
// and FILE_SHARE_DELETE, so that a movie can be read, renamed and removed while it is open,
// as on Linux. Handles read and write bytes as they are: there is no text mode at this level.
#define _CRT_RAND_S  // rand_s: the system's random numbers
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Os.h"

namespace quorvel::os {
namespace {

// A user's disk quota used up (not in every set of system headers).
constexpr int kDiskQuotaExceeded = 1295;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The largest read or write handed to the system at once.
constexpr std::size_t kMaxTransfer = std::size_t(1) << 30;

HANDLE Handle(NativeFile native) { return reinterpret_cast<HANDLE>(native); }
NativeFile Native(HANDLE handle) { return reinterpret_cast<NativeFile>(handle); }

std::wstring Widen(const std::string& text, UINT codePage = CP_ACP) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(std::size_t(n), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), wide.data(), n);
  return wide;
}

// *lossless is false when some character has no form in the code page.
std::string Narrow(const std::wstring& wide, UINT codePage, bool* lossless) {
  *lossless = true;
  if (wide.empty()) return std::string();
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = codePage == CP_UTF8 ? nullptr : &usedDefault;
  const int n = WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, usedDefaultOut);
  if (n <= 0) {
    *lossless = false;
    return std::string();
  }
  std::string text(std::size_t(n), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), text.data(), n, nullptr, usedDefaultOut);
  if (usedDefault) *lossless = false;
  return text;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The length of the root of path: "C:\", "\\server\share\", "\" or "C:" (0 for none).
std::size_t RootLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    std::size_t at = path.find_first_of("/\\", 2);
    if (at != std::string::npos) at = path.find_first_of("/\\", at + 1);
    return at == std::string::npos ? path.size() : at + 1;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  if (IsSeparator(folder.back()) || (folder.size() == 2 && folder[1] == ':')) return folder + name;
  return folder + "\\" + name;
}

Kind KindOfHandle(HANDLE handle, bool followLinks) {
  switch (GetFileType(handle) & ~FILE_TYPE_REMOTE) {
    case FILE_TYPE_CHAR:
      return Kind::device;
    case FILE_TYPE_PIPE:
      return Kind::fifo;
    case FILE_TYPE_DISK:
      break;
    default:
      return Kind::other;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return Kind::other;
  if (!followLinks && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Kind::link;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::directory;
  return Kind::regular;
}

Status KindOfPath(const std::string& path, bool followLinks, Kind* kind) {
  const std::wstring wide = Widen(path);
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open too
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const Status status = Status::Last();
    if (!status.missing()) return status;
    *kind = Kind::missing;
    return Status();
  }
  *kind = KindOfHandle(handle, followLinks);
  CloseHandle(handle);
  return Status();
}

Status Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags, File* out) {
  const std::wstring wide = Widen(path);
  if (wide.empty()) return Status(ERROR_INVALID_NAME);
  HANDLE handle = CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Status::Last();
  *out = File(Native(handle));
  return Status();
}

// Twelve random letters, from the system's random numbers (or, without them, from the process,
// the time and a counter, which still differ per attempt).
std::string RandomLetters() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12] = {};
  unsigned value = 0;
  static LONG counter = 0;
  for (std::size_t i = 0; i < sizeof random; ++i) {
    if (rand_s(&value) != 0) {
      value = GetCurrentProcessId() * 7919u + GetTickCount() + unsigned(InterlockedIncrement(&counter)) * 31u;
    }
    random[i] = static_cast<unsigned char>(value);
  }
  std::string letters;
  for (unsigned char r : random) letters += kLetters[r % (sizeof kLetters - 1)];
  return letters;
}

// A fresh name beside path, for a file moved out of the way.
std::wstring AsideOf(const std::string& path) { return Widen(Join(FolderOf(path), ".qv-" + RandomLetters())); }

// Removes the file at wide, first moving it aside when it is open: a file that is open is only
// marked for deletion and keeps its name until its last handle closes, but a new file must be
// able to take the name at once, as on Linux.
bool RemoveNow(const std::wstring& wide, const std::string& path) {
  const std::wstring aside = AsideOf(path);
  if (MoveFileExW(wide.c_str(), aside.c_str(), 0)) {
    DeleteFileW(aside.c_str());  // at once, or when the last handle closes
    return true;
  }
  return DeleteFileW(wide.c_str()) != FALSE;
}

// Renames from over to, the change on the disk when it returns. A file at to that is open
// cannot be renamed over: it is moved aside first (it stays readable through its handles) and
// removed once the new file has its name, or moved back when that fails.
Status MoveOver(const std::string& from, const std::string& to) {
  const std::wstring source = Widen(from);
  const std::wstring target = Widen(to);
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Status();
  }
  const Status refused = Status::Last();
  if (refused.code() != ERROR_ACCESS_DENIED) return refused;
  const std::wstring aside = AsideOf(to);
  if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return refused;
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const Status failed = Status::Last();
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return failed;
  }
  DeleteFileW(aside.c_str());
  return Status();
}

}  // namespace

// ---- reasons ------------------------------------------------------------------------------------

Status Status::Last() { return Status(int(GetLastError())); }
Status Status::Unsupported() { return Status(ERROR_NOT_SUPPORTED); }
bool Status::missing() const { return code_ == ERROR_FILE_NOT_FOUND || code_ == ERROR_PATH_NOT_FOUND; }
bool Status::exists() const { return code_ == ERROR_FILE_EXISTS || code_ == ERROR_ALREADY_EXISTS; }
bool Status::unsupported() const { return code_ == ERROR_NOT_SUPPORTED; }

OSErr Status::ToOSErr() const {
  switch (code_) {
    case ERROR_SUCCESS:
      return noErr;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
    case kDiskQuotaExceeded:
      return dskFulErr;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return permErr;
    case ERROR_WRITE_PROTECT:
      return wPrErr;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_DIRECTORY:
      return dirNFErr;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return dupFNErr;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
    case ERROR_BUFFER_OVERFLOW:
      return bdNamErr;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return memFullErr;
    default:
      return ioErr;
  }
}

OSErr Status::ToOpenErr() const {
  switch (code_) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      return fnfErr;
    default:
      return ToOSErr();
  }
}

// ---- open files ---------------------------------------------------------------------------------

Status File::Close() {
  if (native_ == kNoFile) return Status();
  return CloseHandle(Handle(Release())) ? Status() : Status::Last();
}

Status File::Duplicate(File* out) const {
  HANDLE copy = nullptr;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, Handle(native_), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return Status::Last();
  *out = File(Native(copy));
  return Status();
}

Status File::ReadAt(UInt64 offset, void* buffer, std::size_t size, std::size_t* got) const {
  *got = 0;
  auto* p = static_cast<UInt8*>(buffer);
  while (*got < size) {
    const UInt64 at = offset + *got;
    OVERLAPPED where{};
    where.Offset = DWORD(at);
    where.OffsetHigh = DWORD(at >> 32);
    DWORD n = 0;
    const auto want = DWORD(std::min(size - *got, kMaxTransfer));
    if (!ReadFile(Handle(native_), p + *got, want, &n, &where)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
      return Status(int(error));
    }
    if (n == 0) break;
    *got += n;
  }
  return Status();
}

Status File::WriteAt(UInt64 offset, const void* data, std::size_t size) const {
  const auto* p = static_cast<const UInt8*>(data);
  while (size > 0) {
    OVERLAPPED where{};
    where.Offset = DWORD(offset);
    where.OffsetHigh = DWORD(offset >> 32);
    DWORD n = 0;
    if (!WriteFile(Handle(native_), p, DWORD(std::min(size, kMaxTransfer)), &n, &where)) return Status::Last();
    if (n == 0) return Status(ERROR_WRITE_FAULT);
    p += n;
    size -= n;
    offset += n;
  }
  return Status();
}

Status File::Size(UInt64* size) const {
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(Handle(native_), &bytes)) return Status::Last();
  *size = UInt64(bytes.QuadPart);
  return Status();
}

Status File::Resize(UInt64 size) const {
  if (size > UInt64(INT64_MAX)) return Status(ERROR_FILE_TOO_LARGE);
  // The handle's own position is moved to the new end; no read or write here depends on it.
  LARGE_INTEGER end;
  end.QuadPart = LONGLONG(size);
  if (!SetFilePointerEx(Handle(native_), end, nullptr, FILE_BEGIN) || !SetEndOfFile(Handle(native_))) {
    return Status::Last();
  }
  return Status();
}

Status File::Sync() const { return FlushFileBuffers(Handle(native_)) ? Status() : Status::Last(); }

void File::StartWriteBack() const {}

Status File::KindOf(Kind* kind) const {
  *kind = KindOfHandle(Handle(native_), true);
  return Status();
}

// Locks on Windows keep every other handle from the bytes they cover. The lock is therefore
// taken on one byte far past any end a file of this layer reaches: it marks the file for the
// layer's readers and writers and keeps nobody from its data, as an advisory lock would.
Status File::TryLock(Lock lock, bool* busy) const {
  *busy = false;
  OVERLAPPED where{};
  where.Offset = 0xFFFFFFFEu;
  where.OffsetHigh = 0x7FFFFFFFu;
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (lock == Lock::exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(Handle(native_), flags, 0, 1, 0, &where)) return Status();
  if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING) *busy = true;
  return Status();  // a file system without locks has nothing to honour
}

Status OpenForReading(const std::string& path, File* out, Kind* kind) {
  // Folders open too (and are refused by the caller for what they are).
  if (Status status = Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, out); !status.ok()) {
    return status;
  }
  return out->KindOf(kind);
}

Status OpenForUpdate(const std::string& path, File* out) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, out);
}

Status CreateExclusive(const std::string& path, File* out) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, out);
}

Status CreateTemporaryFile(File* out) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return Status::Last();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = std::wstring(folder) + L"quorvel-sound-" + Widen(RandomLetters()) + L".tmp";
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      *out = File(Native(handle));
      return Status();
    }
    const Status status = Status::Last();
    if (!status.exists()) return status;
  }
  return Status(ERROR_FILE_EXISTS);
}

Status CopyRange(const File&, UInt64, const File&, UInt64, std::size_t, std::size_t* copied) {
  // No copy between two files' ranges inside the system: the caller copies through a buffer.
  *copied = 0;
  return Status::Unsupported();
}

// ---- paths --------------------------------------------------------------------------------------

std::string FolderOf(const std::string& path) {
  const std::size_t root = RootLength(path);
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash < root) return root > 0 ? path.substr(0, root) : std::string(".");
  if (slash + 1 == root) return path.substr(0, root);
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t root = RootLength(path);
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash < root) return path.substr(root);
  return path.substr(slash + 1);
}

std::string PathForLibraries(const std::string& path) {
  bool lossless = true;
  return Narrow(Widen(path), CP_UTF8, &lossless);
}

int CloseLostDescriptorsOn(const std::string& libraryPath) {
  HANDLE probe = CreateFileW(Widen(libraryPath, CP_UTF8).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION want;
  const bool known = GetFileInformationByHandle(probe, &want) != FALSE;
  CloseHandle(probe);
  if (!known) return 0;
  // Every descriptor the C library can hand out; those not open have no handle (msvcrt.dll,
  // the C library of this build, answers -1 for them: it does not abort on a bad one).
  constexpr int kDescriptors = 2048;
  int closed = 0;
  for (int fd = 3; fd < kDescriptors; ++fd) {
    const intptr_t handle = _get_osfhandle(fd);
    BY_HANDLE_FILE_INFORMATION seen;
    if (handle == -1 || GetFileType(Handle(handle)) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(Handle(handle), &seen)) {
      continue;
    }
    if (seen.dwVolumeSerialNumber == want.dwVolumeSerialNumber && seen.nFileIndexHigh == want.nFileIndexHigh &&
        seen.nFileIndexLow == want.nFileIndexLow && _close(fd) == 0) {
      ++closed;
    }
  }
  return closed;
}

Status KindOf(const std::string& path, Kind* kind) { return KindOfPath(path, false, kind); }

Status KindOfTarget(const std::string& path, Kind* kind) { return KindOfPath(path, true, kind); }

Status RemoveFile(const std::string& path) {
  Kind kind = Kind::missing;
  if (Status status = KindOf(path, &kind); !status.ok()) return status;
  if (kind == Kind::missing) return Status(ERROR_FILE_NOT_FOUND);
  if (kind == Kind::directory) return Status(ERROR_ACCESS_DENIED);  // files only
  return RemoveNow(Widen(path), path) ? Status() : Status::Last();
}

Status RenameOver(const std::string& from, const std::string& to) { return MoveOver(from, to); }

Status SyncFolderOf(const std::string&) {
  // A folder's names cannot be flushed by a program without administrator rights; the file
  // system journals them, and renames that must be durable are made write-through.
  return Status();
}

// ---- temporary folders --------------------------------------------------------------------------

std::string TemporaryFolder() {
  wchar_t folder[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return ".";
  std::wstring wide(folder, length);
  while (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
  bool lossless = true;
  std::string path = Narrow(wide, CP_ACP, &lossless);
  if (lossless) return path;
  // A name the code page cannot hold: the folder's short name, which it can.
  wchar_t shortName[MAX_PATH + 1];
  length = GetShortPathNameW(wide.c_str(), shortName, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return path;
  return Narrow(std::wstring(shortName, length), CP_ACP, &lossless);
}

Status CreateTemporaryFolder(const std::string& prefix, std::string* path) {
  const std::string folder = TemporaryFolder();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The folder takes the rights of the user's temporary folder, which only the user may open.
    std::string made = Join(folder, prefix + RandomLetters().substr(0, 6));
    if (CreateDirectoryW(Widen(made).c_str(), nullptr)) {
      *path = std::move(made);
      return Status();
    }
    const Status status = Status::Last();
    if (!status.exists()) return status;
  }
  return Status(ERROR_FILE_EXISTS);
}

void RestrictFolderFiles(const std::string&) {
  // Files made in a folder of CreateTemporaryFolder take its rights already.
}

void RemoveFolder(const std::string& folder) {
  const std::wstring wide = Widen(folder);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((wide + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    std::vector<std::wstring> names;
    do {
      if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0) {
        names.emplace_back(found.cFileName);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const std::wstring& name : names) DeleteFileW((wide + L"\\" + name).c_str());
  }
  RemoveDirectoryW(wide.c_str());
}

// ---- staged files -------------------------------------------------------------------------------

StagedFile::~StagedFile() {
  if (!done_) Abandon();
}

Status StagedFile::OpenFolder(const std::string& folder) {
  Kind kind = Kind::missing;
  if (Status status = KindOfTarget(folder, &kind); !status.ok()) return status;
  if (kind == Kind::missing) return Status(ERROR_PATH_NOT_FOUND);
  if (kind != Kind::directory) return Status(ERROR_DIRECTORY);
  folderPath_ = folder;
  return Status();
}

Status StagedFile::KindIn(const std::string& name, Kind* kind, unsigned* permissions) const {
  *permissions = 0;  // rights on Windows are inherited from the folder, not kept per file here
  return KindOf(Join(folderPath_, name), kind);
}

Status StagedFile::Create(int) {
  // Windows has no unnamed files: the file has a fresh name of its own from the start.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".qv-" + RandomLetters();
    const Status status =
        Open(Join(folderPath_, name), GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, &file_);
    if (status.ok()) {
      name_ = std::move(name);
      return Status();
    }
    if (!status.exists()) return status;
  }
  return Status(ERROR_FILE_EXISTS);
}

Status StagedFile::NameIt() { return Status(); }

Status StagedFile::Commit(const std::string& name) {
  if (done_) return Status(ERROR_INVALID_HANDLE);
  // The open file is renamed over the name (every handle on it shares deletion), and the call
  // returns once the change is on the disk.
  if (Status status = MoveOver(Join(folderPath_, name_), Join(folderPath_, name)); !status.ok()) return status;
  done_ = true;
  name_.clear();
  return Status();
}

void StagedFile::Abandon() {
  // Removed once its last handle closes.
  if (!done_ && !name_.empty()) DeleteFileW(Widen(Join(folderPath_, name_)).c_str());
  name_.clear();
  done_ = true;
}

// ---- processors and memory ----------------------------------------------------------------------

int UsableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Each hold is one more load of the module whose code this is (the DLL, or the program the
// library is linked into), given back when the hold goes. The host's own FreeLibrary then
// only lowers the count while a hold lasts.
ImageHold::ImageHold() {
  HMODULE module = nullptr;
  const auto* inImage = reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&UsableCores));
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, inImage, &module)) module_ = module;
}

ImageHold::~ImageHold() {
  if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
}

void* AllocateAligned(std::size_t alignment, std::size_t bytes) { return _aligned_malloc(bytes, alignment); }

void FreeAligned(void* memory) { _aligned_free(memory); }

// ---- the fault guard ----------------------------------------------------------------------------

namespace {

// The guard of each thread, in a system thread-local slot (readable inside an exception
// handler without allocating).
DWORD GuardSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

std::jmp_buf* ActiveGuard() { return static_cast<std::jmp_buf*>(TlsGetValue(GuardSlot())); }

bool IsProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return true;
    default:
      return false;  // a stack overflow, a C++ exception, a debugger's breakpoint: not ours
  }
}

// Where a faulting thread resumes: outside the exception's dispatch, on its own stack, from
// where it jumps back to its guard.
[[noreturn]] void LandAfterFault() { std::longjmp(*ActiveGuard(), 1); }

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  if (!IsProcessorFault(info->ExceptionRecord->ExceptionCode) || ActiveGuard() == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;  // the host's handlers decide
  }
  CONTEXT* context = info->ContextRecord;
  // The thread continues in LandAfterFault, as if called there, below the faulting frame with
  // the stack aligned for a call.
#if defined(_M_X64) || defined(__x86_64__)
  DWORD64 stack = (context->Rsp - 256) & ~DWORD64(15);
  stack -= sizeof(DWORD64);
  *reinterpret_cast<DWORD64*>(stack) = 0;
  context->Rsp = stack;
  context->Rip = reinterpret_cast<DWORD64>(&LandAfterFault);
#else
  DWORD stack = (context->Esp - 256) & ~DWORD(15);
  stack -= sizeof(DWORD);
  *reinterpret_cast<DWORD*>(stack) = 0;
  context->Esp = stack;
  context->Eip = reinterpret_cast<DWORD>(&LandAfterFault);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

void RunCatchingExceptions(void (*step)(void*), void* context, volatile bool* threw) {
  try {
    step(context);
  } catch (...) {
    *threw = true;
  }
}

}  // namespace

bool RunGuarded(void (*step)(void* context), void* context) {
  if (GuardSlot() == TLS_OUT_OF_INDEXES) {
    volatile bool threw = false;
    RunCatchingExceptions(step, context, &threw);
    return !threw;
  }
  // First in line, ahead of the host's vectored handlers, and removed afterwards.
  void* handler = AddVectoredExceptionHandler(1, OnException);
  std::jmp_buf jump;
  std::jmp_buf* volatile outerGuard = ActiveGuard();
  volatile bool faulted = false;
  volatile bool threw = false;
  if (setjmp(jump) == 0) {
    TlsSetValue(GuardSlot(), &jump);
    RunCatchingExceptions(step, context, &threw);
  } else {
    faulted = true;
  }
  TlsSetValue(GuardSlot(), outerGuard);
  if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
  return !(faulted || threw);
}

}  // namespace quorvel::os
