// The file record (FSSpec) of a path the host passes, made the way every call that takes
// a path makes it.
#pragma once

#include "platform/Files.h"

enum class PathOutcome {
  Ready,        // the record names the whole path
  NotResolved,  // the path could not be made absolute within 260 bytes
  TooLong,      // the full path is longer than the 255 bytes of a record's name
};

// Makes path absolute with _fullpath in 260 bytes when resolve is set (otherwise takes it as
// it stands), copies it into a length-prefixed name and fills *fileRecord with FSMakeFSSpec.
// A path longer than 255 bytes is refused before it is copied: the copy would cut it, and
// a cut name cannot be told from a whole one, so no file is ever made under a cut path.
// *fileRecordResult receives FSMakeFSSpec's result when the record was made.
PathOutcome MakeFileRecord(const char* path, bool resolve, FSSpec* fileRecord, OSErr* fileRecordResult = nullptr);
