/*
 * Writes a new file beside the one it is to replace and gives it the final name on commit. Create
 * opens the folder, decides from what the path holds now whether it may be replaced, and only then
 * makes the staged file. Commit refuses a file that is already finished.
 */
#include "ReplacementFile.h"

namespace quorvel::movie {

OSErr ReplacementFile::Create(const std::string& path, bool replace, std::unique_ptr<ReplacementFile>* out) {
  out->reset();
  const std::string directory = os::FolderOf(path);
  const std::string base = os::NameOf(path);
  if (base.empty() || base == "." || base == "..") return bdNamErr;

  std::unique_ptr<ReplacementFile> file(new ReplacementFile);
  file->base_ = base;
  if (os::Status status = file->staged_.OpenFolder(directory); !status.ok()) return status.ToOSErr();

  os::Kind kind = os::Kind::missing;
  unsigned permissions = 0;
  if (os::Status status = file->staged_.KindIn(base, &kind, &permissions); !status.ok()) return status.ToOSErr();
  // -1 means there are no permission bits to carry over, as for a new name or a link.
  int keep = -1;
  if (kind != os::Kind::missing) {
    if (kind == os::Kind::directory || !replace) return dupFNErr;
    if (kind != os::Kind::regular && kind != os::Kind::link) return permErr;
    if (kind == os::Kind::regular) keep = static_cast<int>(permissions);
  }
  if (os::Status status = file->staged_.Create(keep); !status.ok()) {
    return status.exists() ? OSErr(dupFNErr) : status.ToOSErr();
  }
  *out = std::move(file);
  return noErr;
}

ReplacementFile::~ReplacementFile() = default;

OSErr ReplacementFile::Commit() {
  if (staged_.finished()) return dataAlreadyClosed;
  return staged_.Commit(base_).ToOSErr();
}

void ReplacementFile::Abandon() { staged_.Abandon(); }

}  // namespace quorvel::movie
