// The tool's system calls on Windows: the Win32 A-variants (paths in the ANSI code page, as
// the library's interface takes them), handles opened to share reading, writing and deletion
// with the library, moves that replace once the change is on the disk.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "CliSystem.h"
#include "Signals.h"

namespace quorvel::cli::sys {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Native(Handle file) { return reinterpret_cast<HANDLE>(file); }
Handle Own(HANDLE file) { return file == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<Handle>(file); }

// errno from the reason of the Win32 call that failed just now.
void SetErrno() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_WRITE_PROTECT:
      errno = EROFS;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      errno = EPIPE;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_INVALID_PARAMETER:
      errno = EINVAL;
      break;
    default:
      errno = EIO;
      break;
  }
}

long long Seconds(const FILETIME& time) {
  const auto ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<long long>(ticks / 10000000ULL) - 11644473600LL;  // from 1601 to 1970
}

// Six letters for a fresh name; the name is then created exclusively.
std::string Letters() {
  static std::mt19937 pick(static_cast<unsigned>(GetCurrentProcessId()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  for (int i = 0; i < 6; ++i) text += kLetters[pick() % (sizeof kLetters - 1)];
  return text;
}

// Creates a new file at pattern, its six X at `at` replaced by fresh letters, with flags.
Handle CreateFresh(std::string* pattern, std::size_t at, DWORD access, DWORD flags) {
  if (pattern->size() < at + 6 || pattern->compare(at, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return kNoFile;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    pattern->replace(at, 6, Letters());
    const HANDLE file = CreateFileA(pattern->c_str(), access, kShareAll, nullptr, CREATE_NEW, flags, nullptr);
    if (file != INVALID_HANDLE_VALUE) return Own(file);
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  SetErrno();
  return kNoFile;
}

void SameSeparators(std::string* path) {
  for (char& c : *path) {
    if (c == '\\') c = '/';
  }
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

const char kSeparators[] = "/\\";
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

Handle StandardInput() {
  _setmode(_fileno(stdin), _O_BINARY);
  return reinterpret_cast<Handle>(GetStdHandle(STD_INPUT_HANDLE));
}

bool InputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool ErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool ErrorTakesLiveLine() {
  // The escape sequences need a console that takes them (Windows 10 on): an older one gets
  // the plain lines, as a file does.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(error, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

long long WriteError(const char* text, std::size_t size) {
  // Through the C runtime, as the tool's other lines go.
  return _write(_fileno(stderr), text, static_cast<unsigned>(size));
}

Handle OpenForReading(const std::string& path, bool) {
  // Folders open too (and are refused by the caller for what they are).
  const HANDLE file =
      CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) SetErrno();
  return Own(file);
}

bool Close(Handle file) { return file == kNoFile || CloseHandle(Native(file)) != 0; }

bool InfoOf(Handle file, Info* info) {
  *info = Info{};
  SetLastError(NO_ERROR);  // FILE_TYPE_UNKNOWN is an error only when one is set
  switch (GetFileType(Native(file))) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      info->kind = Kind::fifo;
      return true;
    case FILE_TYPE_CHAR:
      info->kind = Kind::characterDevice;
      return true;
    default:
      if (GetLastError() != NO_ERROR) {
        SetErrno();
        return false;
      }
      info->kind = Kind::other;
      return true;
  }
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!GetFileInformationByHandle(Native(file), &facts)) {
    SetErrno();
    return false;
  }
  info->kind = (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::regular;
  info->size = static_cast<long long>((static_cast<std::uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow);
  info->device = facts.dwVolumeSerialNumber;
  info->file = (static_cast<std::uint64_t>(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow;
  info->modified = Seconds(facts.ftLastWriteTime);
  return true;
}

bool InfoAt(const std::string& path, bool followLinks, Info* info) {
  // Opened for its attributes alone, which no share mode refuses.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE file = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
        GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
      *info = Info{};
      info->kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::regular;
      info->size = static_cast<long long>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
      info->modified = Seconds(data.ftLastWriteTime);
      return true;
    }
    SetLastError(error);
    SetErrno();
    return false;
  }
  const bool known = InfoOf(Own(file), info);
  if (known && !followLinks) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
      info->kind = Kind::link;
    }
  }
  CloseHandle(file);
  return known;
}

long long Read(Handle file, void* buffer, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(Native(file), buffer, static_cast<DWORD>(size), &got, nullptr)) {
    // A pipe whose writer has gone, like a file's end, ends the input.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    SetErrno();
    return -1;
  }
  return got;
}

long long ReadPieces(Handle file, const Piece* pieces, int count) {
  long long total = 0;
  for (int i = 0; i < count; ++i) {
    const long long n = Read(file, pieces[i].data, pieces[i].size);
    if (n < 0) return total > 0 ? total : -1;
    total += n;
    if (static_cast<std::size_t>(n) < pieces[i].size) break;
  }
  return total;
}

long long Write(Handle file, const void* data, std::size_t size) {
  DWORD done = 0;
  if (!WriteFile(Native(file), data, static_cast<DWORD>(size), &done, nullptr)) {
    SetErrno();
    return -1;
  }
  return done;
}

long long ReadAt(Handle file, std::uint64_t at, void* buffer, std::size_t size) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  if (!ReadFile(Native(file), buffer, static_cast<DWORD>(size), &got, &where)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    SetErrno();
    return -1;
  }
  return got;
}

long long WriteAt(Handle file, std::uint64_t at, const void* data, std::size_t size) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD done = 0;
  if (!WriteFile(Native(file), data, static_cast<DWORD>(size), &done, &where)) {
    SetErrno();
    return -1;
  }
  return done;
}

bool Rewind(Handle file) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(Native(file), zero, nullptr, FILE_BEGIN) != 0;
}

void ReadsInOrder(Handle) {}

bool WaitForInput(Handle file) {
  const HANDLE native = Native(file);
  switch (GetFileType(native)) {
    case FILE_TYPE_PIPE:
      // A pipe has no wait of its own: what is in it is looked at until something is, the
      // writer has gone, or a stop was asked.
      for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(native, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0) return true;
        if (StopSignal() != 0) return false;
        Sleep(2);
      }
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      if (!GetConsoleMode(native, &mode)) return true;
      for (;;) {
        if (StopSignal() != 0) return false;
        const DWORD woken = WaitForSingleObject(native, 50);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) return StopSignal() == 0;
      }
    }
    default:
      return true;
  }
}

bool BeingWritten(Handle file) {
  // A recording holds this byte of its movie locked while it writes (the library's lock).
  OVERLAPPED where{};
  where.Offset = 0xFFFFFFFEu;
  where.OffsetHigh = 0x7FFFFFFFu;
  if (LockFileEx(Native(file), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    UnlockFileEx(Native(file), 0, 1, 0, &where);
    return false;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING;
}

bool FinishDurable(Handle file) {
  if (FlushFileBuffers(Native(file))) return true;
  SetErrno();
  return false;
}

std::string FullPath(const std::string& path) {
  char* full = _fullpath(nullptr, path.c_str(), 0);
  if (full == nullptr) return "";
  std::string text = full;
  std::free(full);
  SameSeparators(&text);
  return text;
}

std::string PathForLibraries(const std::string& path) {
  // The ANSI code page by way of UTF-16.
  const int wide = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  if (wide <= 0) return path;
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, text.data(), wide);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return path;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), bytes, nullptr, nullptr);
  utf8.pop_back();  // the terminating zero
  return utf8;
}

std::size_t RootLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "//server/share/"
    std::size_t at = path.find_first_of(kSeparators, 2);
    if (at != std::string::npos) at = path.find_first_of(kSeparators, at + 1);
    return at == std::string::npos ? path.size() : at + 1;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

std::string WriteProblem(const std::string&) {
  // Rights on Windows are the folder's access list: a file that cannot be made says why.
  return "";
}

Handle CreateUnique(std::string* pattern, int suffixLength) {
  const std::size_t end = pattern->size() - static_cast<std::size_t>(suffixLength);
  return CreateFresh(pattern, end >= 6 ? end - 6 : pattern->size(), GENERIC_READ | GENERIC_WRITE,
                     FILE_ATTRIBUTE_NORMAL);
}

bool CreateUniqueFolder(std::string* pattern) {
  const std::size_t at = pattern->size() >= 6 ? pattern->size() - 6 : 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    pattern->replace(at, 6, Letters());
    if (CreateDirectoryA(pattern->c_str(), nullptr)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  SetErrno();
  return false;
}

unsigned NewFilePermissions() { return 0; }

bool RemoveFile(const std::string& path) {
  if (DeleteFileA(path.c_str())) return true;
  SetErrno();
  return false;
}

bool RemoveFolder(const std::string& path) {
  if (RemoveDirectoryA(path.c_str())) return true;
  SetErrno();
  return false;
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  SetErrno();
  return false;
}

bool MoveIfFree(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  SetErrno();
  return false;
}

bool NamesIn(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAA entry{};
  const HANDLE find = FindFirstFileA((folder + "/*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // nothing in it
    SetErrno();
    return false;
  }
  do {
    const std::string name = entry.cFileName;
    if (name != "." && name != "..") names->push_back(name);
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return true;
}

std::string TemporaryFolder() {
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(sizeof path, path);
  std::string folder = n > 0 && n <= MAX_PATH ? std::string(path, n) : std::string(".");
  SameSeparators(&folder);
  while (folder.size() > RootLength(folder) && folder.back() == '/') folder.pop_back();
  return folder;
}

void SetTemporaryFolder(const std::string& folder) {
  // %TMP% comes first for GetTempPath, the library's temporary folder.
  SetVariable("TMP", folder);
  SetVariable("TEMP", folder);
}

Handle CreateSpool(const std::string& folder) {
  std::string name = folder + "/quorvel-frames-XXXXXX";
  return CreateFresh(&name, name.size() - 6, GENERIC_READ | GENERIC_WRITE,
                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
}

Handle LockFolder(const std::string& folder, bool* busy) {
  // A handle that adds files, shared with no other such handle: a second run's fails.
  *busy = false;
  const HANDLE lock = CreateFileA(folder.c_str(), FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (lock == INVALID_HANDLE_VALUE) {
    *busy = GetLastError() == ERROR_SHARING_VIOLATION;
    SetErrno();
  }
  return Own(lock);
}

void Unlock(Handle lock) { Close(lock); }

int OpenReport() {
  std::string name = TemporaryFolder() + "/quorvel-report-XXXXXX";
  const Handle file = CreateFresh(&name, name.size() - 6, GENERIC_READ | GENERIC_WRITE,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
  if (file == kNoFile) return -1;
  // A descriptor of the C runtime the library shares with the tool (msvcrt).
  const int report = _open_osfhandle(file, _O_RDWR | _O_BINARY);
  if (report < 0) Close(file);
  return report;
}

std::string ReadReport(int report) {
  std::string text;
  if (_lseeki64(report, 0, SEEK_SET) == 0) {
    char buffer[1024];
    int n;
    while ((n = _read(report, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void CloseReport(int report) { _close(report); }

void SetVariable(const char* name, const std::string& value) {
  // Both copies of the environment: the C runtime's (getenv) and the system's.
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableA(name, value.c_str());
}

void UnsetVariable(const char* name) {
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
}

long long BytesWritten() {
  IO_COUNTERS counters{};
  if (!GetProcessIoCounters(GetCurrentProcess(), &counters)) return -1;
  return static_cast<long long>(counters.WriteTransferCount);
}

long long FileSizeLimit() { return -1; }

bool DisplayAvailable() { return true; }

// ---- the repair's work file -------------------------------------------------------------------
//
// Windows has no unnamed files: the work file has its name from the start, and is opened to be
// deleted when its handle closes, which the system does however the process ends. The handle is
// kept open until the movie is placed; placing it gives the file its new name first (a hard
// link), so that closing the handle removes only the work name.

WorkFile::~WorkFile() { Discard(); }

bool WorkFile::Create(const std::string& folder, unsigned) {
  folder_ = folder;
  std::string name = folder + "/.qv-repair-XXXXXX";
  file_ = CreateFresh(&name, name.size() - 6, GENERIC_READ | GENERIC_WRITE | DELETE,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE);
  if (file_ == kNoFile) return false;
  name_ = name;
  return true;
}

bool WorkFile::Name() { return file_ != kNoFile; }

void WorkFile::Finished() {
  // The library finishes a movie in a file of its own that replaces the one under the name:
  // that one is watched from now on.
  const HANDLE now = CreateFileA(name_.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (now == INVALID_HANDLE_VALUE) return;
  if (file_ != kNoFile && SameFile(now, Native(file_))) {
    CloseHandle(now);
    return;
  }
  Close(file_);
  file_ = Own(now);
}

bool WorkFile::PlaceNew(const std::string& target) {
  // A hard link fails where something is at target: a new name that must still be free.
  const bool placed = CreateHardLinkA(target.c_str(), name_.c_str(), nullptr) != 0;
  if (!placed) SetErrno();
  const int error = errno;
  Discard();
  errno = error;
  return placed;
}

bool WorkFile::PlaceOver(const std::string& target) {
  // A second name that the handle's closing leaves, then moved over target in one step.
  std::string second = folder_ + "/.qv-repair-XXXXXX";
  bool placed = false;
  for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
    second.replace(second.size() - 6, 6, Letters());
    placed = CreateHardLinkA(second.c_str(), name_.c_str(), nullptr) != 0;
    if (!placed && GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!placed) {
    SetErrno();
    const int error = errno;
    Discard();
    errno = error;
    return false;
  }
  Discard();
  placed = MoveReplacing(second, target);
  const int error = errno;
  if (!placed) DeleteFileA(second.c_str());
  errno = error;
  return placed;
}

void WorkFile::Discard() {
  if (file_ != kNoFile) Close(file_);
  file_ = kNoFile;
  if (!name_.empty()) DeleteFileA(name_.c_str());
  name_.clear();
}

}  // namespace quorvel::cli::sys
