// The C runtime's and Win32's file calls of the interface (_fullpath, DeleteFileA, MoveFileA,
// MoveFileExA) as they behave on Windows, for the Linux library. On Windows the system's own
// are used and this file is not built.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Os.h"
#include "platform/Files.h"
#include "platform/FoldPath.h"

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
  *out = quorvel::core::FoldAbsolutePath(whole);
  return true;
}

bool IsDirectory(const std::string& path) {
  quorvel::os::Kind kind = quorvel::os::Kind::missing;
  return quorvel::os::KindOfTarget(path, &kind).ok() && kind == quorvel::os::Kind::directory;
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

int DeleteFileA(const char* path) {
  if (!path || IsDirectory(path)) return 0;  // DeleteFile removes files only
  return quorvel::os::RemoveFile(path).ok() ? 1 : 0;
}

int MoveFileA(const char* existingPath, const char* newPath) {
  if (!existingPath || !newPath) return 0;
  // MoveFile does not replace an existing file.
  quorvel::os::Kind kind = quorvel::os::Kind::missing;
  if (!quorvel::os::KindOf(newPath, &kind).ok() || kind != quorvel::os::Kind::missing) return 0;
  return quorvel::os::RenameOver(existingPath, newPath).ok() ? 1 : 0;
}

int MoveFileExA(const char* existingPath, const char* newPath, unsigned flags) {
  if (!existingPath || !newPath) return 0;
  quorvel::os::Kind kind = quorvel::os::Kind::missing;
  if (!quorvel::os::KindOf(newPath, &kind).ok()) return 0;
  if (kind != quorvel::os::Kind::missing &&
      ((flags & MOVEFILE_REPLACE_EXISTING) == 0 || kind == quorvel::os::Kind::directory)) {
    return 0;
  }
  if (!quorvel::os::RenameOver(existingPath, newPath).ok()) return 0;
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0 && !quorvel::os::SyncFolderOf(newPath).ok()) return 0;
  return 1;
}
