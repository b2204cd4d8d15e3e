// A new file that takes the place of the file at a path only once it is whole.
//
// It is written as an unnamed file in the path's directory (O_TMPFILE): a process killed
// while writing leaves nothing behind, and no name of the user's can be hit. Committing
// links it under a fresh name of its own (".qv-" and random letters, created exclusively)
// and renames that over the path in one step, then syncs the directory. Where the file
// system has no unnamed files, the file is made under such a fresh name from the start and
// removed when it is abandoned. Every name is made relative to the directory, so a long
// path is never cut into another file's name.
#pragma once

#include <memory>
#include <string>

#include "platform/MacTypes.h"

namespace quorvel::movie {

class ReplacementFile {
 public:
  // path names the file to be replaced (or made). replace false refuses an existing file
  // with dupFNErr; a directory gives dupFNErr, a device, FIFO or socket permErr, a name
  // ending in '/' bdNamErr, all before anything is made. The new file takes the permission
  // bits of the file it replaces.
  static OSErr Create(const std::string& path, bool replace, std::unique_ptr<ReplacementFile>* out);
  ~ReplacementFile();  // abandons a file not committed
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // The new file's descriptor, open for reading and writing; it stays the object's (dup it
  // for a stream of its own).
  int fd() const { return fd_; }
  // Puts the file in place of the path and makes the name durable. The caller has synced
  // the contents.
  OSErr Commit();
  // Removes the file (a named one; an unnamed one goes with its descriptor).
  void Abandon();

 private:
  ReplacementFile() = default;
  OSErr NameIt();

  int directory_ = -1;
  int fd_ = -1;
  std::string base_;  // the last component of the path
  std::string name_;  // the fresh name in the directory, empty while unnamed
  bool done_ = false;
};

}  // namespace quorvel::movie
