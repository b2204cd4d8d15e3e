// What the media layer takes from the operating system in one form for all of its parts: the
// result code of a failed system call, and the folder temporary files go to.
#pragma once

#include <string>

#include "platform/MacTypes.h"

namespace quorvel::core {

// The media layer's code for a failed system call on a file or a path: a full file system,
// an exhausted quota or a file over its size limit is dskFulErr, a refused permission
// permErr, a read-only file system wPrErr, a missing or non-directory path component
// dirNFErr, something already at the path dupFNErr, a name too long bdNamErr, no memory
// memFullErr, anything unexpected ioErr.
OSErr OSErrFromErrno(int error);

// The same for opening a file that should already exist: the file, or a folder on its way,
// missing (or a loop of links instead) is fnfErr.
OSErr OpenErrFromErrno(int error);

// The folder for temporary files and folders: TMPDIR when it is set and not empty (and the
// process is not running with raised privileges), else /tmp; without a trailing slash.
std::string TemporaryFolder();

}  // namespace quorvel::core
