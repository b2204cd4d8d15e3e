// File Manager and C runtime subset: full paths, Pascal strings, FSSpec file records.
#pragma once

#include "platform/MacTypes.h"
#include "platform/Win32.h"

#if defined(_WIN32)
#include <stdlib.h>  // _fullpath
#endif

// An FSSpec record. The name holds the whole path (at most 255 bytes) as a
// length-prefixed string; vRefNum and parID are kept for the callers that pass them.
struct FSSpec {
  SInt16 vRefNum;
  SInt32 parID;
  Str255 name;
};
using FSSpecPtr = FSSpec*;

// Absolute path of relPath in absPath (maxLength bytes): relative paths are taken from the
// current directory, "." and ".." are folded, links are not resolved. A null or empty relPath
// gives the current directory. Returns absPath, or null when the result does not fit.
// With a null absPath a buffer is allocated with malloc (the caller frees it). On Windows
// the C runtime's own.
#if !defined(_WIN32)
char* _fullpath(char* absPath, const char* relPath, std::size_t maxLength);
#endif

// Copies a C string into a length-prefixed string, cut to 255 bytes.
void c2pstrcpy(Str255 dst, const char* src);
// Copies a length-prefixed string into a C string (dst must hold 256 bytes).
void p2cstrcpy(char* dst, ConstStr255Param src);

// Fills the file record for fileName (a full path). Returns fnfErr when the file does not
// exist yet (the record is still filled, as for a file about to be created), dirNFErr when
// its directory does not exist, bdNamErr for an empty name. A length-prefixed string cannot
// say that c2pstrcpy cut it: callers refuse paths longer than 255 bytes before they copy
// them, so that no file is ever made under a cut path.
OSErr FSMakeFSSpec(SInt16 vRefNum, long dirID, ConstStr255Param fileName, FSSpec* fileRecord);
