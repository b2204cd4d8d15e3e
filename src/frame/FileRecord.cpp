/*
 * Builds the FSSpec in stages, resolving the path, checking its length and converting it, and
 * leaves at the first of the two checks that fails.
 */
#include "frame/FileRecord.h"

#include <algorithm>
#include <cstring>

namespace quorvel {

namespace {
constexpr std::size_t kMaxPath = 260;
}  // namespace

PathOutcome MakeFileRecord(const char* path, bool resolve, FSSpec* fileRecord, OSErr* fileRecordResult,
                           std::size_t longest) {
  char fullPath[kMaxPath];
  const char* name = path != nullptr ? path : "";
  if (resolve) {
    if (_fullpath(fullPath, path, kMaxPath) == nullptr) return PathOutcome::NotResolved;
    name = fullPath;
  }
  // min keeps a larger caller limit at 255: a 255-byte name passes, 256 gives TooLong.
  if (std::strlen(name) > std::min(longest, kMaxFileRecordName)) return PathOutcome::TooLong;
  Str255 pascalName;
  c2pstrcpy(pascalName, name);
  const OSErr made = FSMakeFSSpec(0, 0, pascalName, fileRecord);
  // Ready is returned whatever FSMakeFSSpec reported; only this result tells.
  if (fileRecordResult != nullptr) *fileRecordResult = made;
  return PathOutcome::Ready;
}

}  // namespace quorvel
