// Full paths, length-prefixed strings, FSSpec file records and the two Win32 file calls.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "System.h"

namespace {

std::string CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

// Joins relPath onto the current directory (when relative) and folds ".", ".." and repeated
// separators, without looking at the file system.
bool FoldPath(const char* relPath, std::string* out) {
  std::string input = relPath ? relPath : "";
  std::string whole;
  if (input.empty() || input[0] != '/') {
    whole = CurrentDirectory();
    if (whole.empty()) return false;
    whole += '/';
  }
  whole += input;

  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= whole.size()) {
    std::size_t next = whole.find('/', pos);
    if (next == std::string::npos) next = whole.size();
    std::string part = whole.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = next + 1;
  }
  out->clear();
  for (const std::string& part : parts) {
    *out += '/';
    *out += part;
  }
  if (out->empty()) out->push_back('/');
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

char* _fullpath(char* absPath, const char* relPath, std::size_t maxLength) {
  std::string folded;
  if (!FoldPath(relPath, &folded)) return nullptr;
  if (!absPath) {
    // As in the C runtime, maxLength does not apply to a buffer allocated here.
    char* buffer = static_cast<char*>(std::malloc(folded.size() + 1));
    if (!buffer) {
      errno = ENOMEM;
      return nullptr;
    }
    std::memcpy(buffer, folded.c_str(), folded.size() + 1);
    return buffer;
  }
  if (folded.size() + 1 > maxLength) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(absPath, folded.c_str(), folded.size() + 1);
  return absPath;
}

void c2pstrcpy(Str255 dst, const char* src) {
  std::size_t length = src ? std::strlen(src) : 0;
  if (length > 255) length = 255;
  if (length > 0) std::memmove(dst + 1, src, length);
  dst[0] = static_cast<unsigned char>(length);
}

void p2cstrcpy(char* dst, ConstStr255Param src) {
  std::size_t length = src[0];
  std::memmove(dst, src + 1, length);
  dst[length] = '\0';
}

OSErr FSMakeFSSpec(SInt16 vRefNum, long dirID, ConstStr255Param fileName, FSSpec* fileRecord) {
  if (!fileRecord || !fileName) return paramErr;
  fileRecord->vRefNum = vRefNum;
  fileRecord->parID = static_cast<SInt32>(dirID);
  fileRecord->name[0] = 0;
  if (fileName[0] == 0) return bdNamErr;
  std::memcpy(fileRecord->name, fileName, std::size_t(fileName[0]) + 1);

  char path[256];
  p2cstrcpy(path, fileName);
  struct stat st;
  if (stat(path, &st) == 0) return noErr;
  if (errno == ENOENT) return IsDirectory(ParentOf(path)) ? fnfErr : dirNFErr;
  return quorvel::core::OSErrFromErrno(errno);
}

int DeleteFileA(const char* path) {
  if (!path || IsDirectory(path)) return 0;  // DeleteFile removes files only
  return unlink(path) == 0 ? 1 : 0;
}

int MoveFileA(const char* existingPath, const char* newPath) {
  if (!existingPath || !newPath) return 0;
  // MoveFile does not replace an existing file.
  struct stat st;
  if (lstat(newPath, &st) == 0) return 0;
  return std::rename(existingPath, newPath) == 0 ? 1 : 0;
}

int MoveFileExA(const char* existingPath, const char* newPath, unsigned flags) {
  if (!existingPath || !newPath) return 0;
  struct stat st;
  if (lstat(newPath, &st) == 0 && ((flags & MOVEFILE_REPLACE_EXISTING) == 0 || S_ISDIR(st.st_mode))) return 0;
  if (std::rename(existingPath, newPath) != 0) return 0;
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
    int dir = open(ParentOf(newPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    int synced = fsync(dir);
    close(dir);
    if (synced != 0 && errno != EINVAL) return 0;
  }
  return 1;
}
