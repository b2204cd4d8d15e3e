#include "frame/FileRecord.h"

#include <cstring>

namespace {
constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxFileRecordName = 255;
}  // namespace

PathOutcome MakeFileRecord(const char* path, bool resolve, FSSpec* fileRecord, OSErr* fileRecordResult) {
  char fullPath[kMaxPath];
  const char* name = path != nullptr ? path : "";
  if (resolve) {
    if (_fullpath(fullPath, path, kMaxPath) == nullptr) return PathOutcome::NotResolved;
    name = fullPath;
  }
  if (std::strlen(name) > kMaxFileRecordName) return PathOutcome::TooLong;
  Str255 pascalName;
  c2pstrcpy(pascalName, name);
  const OSErr made = FSMakeFSSpec(0, 0, pascalName, fileRecord);
  if (fileRecordResult != nullptr) *fileRecordResult = made;
  return PathOutcome::Ready;
}
