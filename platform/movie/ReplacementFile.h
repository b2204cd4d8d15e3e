// A new file that takes the place of the file at a path only once it is whole.
//
// It is a staged file of the operating-system seam (os::StagedFile) in the path's directory:
// unnamed where the file system can (a process killed while writing leaves nothing behind,
// and no name of the user's can be hit), renamed over the path in one step when committed,
// and the directory synced then. This class adds the refusals of the path.
#pragma once

#include <memory>
#include <string>

#include "Os.h"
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

  // The new file, open for reading and writing; it stays the object's (duplicate it for a
  // stream of its own).
  const os::File& file() const { return staged_.file(); }
  // Puts the file in place of the path and makes the name durable. The caller has synced
  // the contents.
  OSErr Commit();
  // Removes the file (a named one; an unnamed one goes with its descriptor).
  void Abandon();

 private:
  ReplacementFile() = default;

  os::StagedFile staged_;
  std::string base_;  // the last component of the path
};

}  // namespace quorvel::movie
