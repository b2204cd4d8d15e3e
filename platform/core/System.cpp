/*
 * Translates errno values into the media layer's result codes and picks the folder for temporary
 * files; opening maps a missing path or a link loop itself and hands every other value to the
 * general mapping.
 */
#include "System.h"

#include <cerrno>
#include <cstdlib>

namespace quorvel::core {

OSErr OSErrFromErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return dskFulErr;
    case EACCES:
    case EPERM:
      return permErr;
    case EROFS:
      return wPrErr;
    case ENOENT:
    case ENOTDIR:
      return dirNFErr;
    case EEXIST:
    case EISDIR:
      return dupFNErr;
    case ENAMETOOLONG:
      return bdNamErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

OSErr OpenErrFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return fnfErr;
    default:
      return OSErrFromErrno(error);
  }
}

std::string TemporaryFolder() {
  const char* root = secure_getenv("TMPDIR");
  if (root == nullptr || root[0] == '\0') root = "/tmp";
  // "/var/tmp//" is trimmed to "/var/tmp", while "///" stops at "/".
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace quorvel::core
