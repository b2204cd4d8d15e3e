// The file record (FSSpec) of a path the host passes, made the way every call that takes
// a path makes it.
#pragma once

#include <cstddef>

#include "platform/Files.h"

namespace quorvel {

// The longest name a file record holds.
inline constexpr std::size_t kMaxFileRecordName = 255;

enum class PathOutcome {
  Ready,        // the record names the whole path
  NotResolved,  // the path could not be made absolute within 260 bytes
  TooLong,      // the full path is longer than the 255 bytes of a record's name
};

// Makes path absolute with _fullpath in 260 bytes when resolve is set (otherwise takes it as
// it stands; a null path as empty), copies it into a length-prefixed name and fills
// *fileRecord with FSMakeFSSpec. A path longer than longest bytes (at most the 255 of a
// record's name) is refused before it is copied: the copy would cut it, and a cut name
// cannot be told from a whole one, so no file is ever made under a cut path.
// *fileRecordResult receives FSMakeFSSpec's result when the record was made.
PathOutcome MakeFileRecord(const char* path, bool resolve, FSSpec* fileRecord, OSErr* fileRecordResult = nullptr,
                           std::size_t longest = kMaxFileRecordName);

}  // namespace quorvel
