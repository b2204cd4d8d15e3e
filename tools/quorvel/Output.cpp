#include "Output.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CliSystem.h"
#include "Signals.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

// The library takes paths of at most 255 bytes once made absolute.
constexpr std::size_t kMaxFullPath = 255;

const char* KindOf(sys::Kind kind) {
  switch (kind) {
    case sys::Kind::fifo:
      return "a FIFO";
    case sys::Kind::socket:
      return "a socket";
    case sys::Kind::characterDevice:
      return "a character device";
    case sys::Kind::blockDevice:
      return "a block device";
    case sys::Kind::directory:
      return "a directory";
    default:
      return "not a regular file";
  }
}

bool RegularOrLink(sys::Kind kind) { return kind == sys::Kind::regular || kind == sys::Kind::link; }

bool Refuse(const char* command, const std::string& text) {
  std::fprintf(stderr, "quorvel %s: %s\n", command, text.c_str());
  return false;
}

// Why a folder cannot hold a new file, or an empty string when it can.
std::string FolderProblem(const std::string& folder) {
  sys::Info st;
  if (!sys::InfoAt(folder, true, &st)) {
    if (errno == ENOENT) return "no such directory: " + folder;
    if (errno == ENOTDIR) return "not a directory: a part of " + folder + " is a file";
    if (errno == EACCES) return "no permission to look into " + folder;
    if (errno == ENAMETOOLONG) return "path too long: " + folder;
    return folder + ": " + std::strerror(errno);
  }
  if (st.kind != sys::Kind::directory) return "not a directory: " + folder;
  return sys::WriteProblem(folder);
}

bool AskToReplace(const std::string& path) {
  std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
  std::fflush(stderr);
  // Ctrl-C while asking is a no.
  if (!sys::WaitForInput(sys::StandardInput())) return false;
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

// The lock on each private folder this process made, by folder.
struct HeldFolder {
  std::string path;
  sys::Handle lock;
};
std::vector<HeldFolder> heldFolders;

// Whether name is what MakePrivateFolder makes: "quorvel-" and six characters of mkdtemp.
bool IsPrivateFolderName(const char* name) {
  if (std::strncmp(name, "quorvel-", 8) != 0 || std::strlen(name) != 14) return false;
  for (const char* c = name + 8; *c != '\0'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

// Only what a run puts there: the library's multi-pass folders, a sound copy, and a private
// folder of its own (made while TMPDIR names the first).
bool HoldsOnlyRunFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (!sys::NamesIn(folder, &names)) return false;
  bool only = true;
  for (const std::string& entry : names) {
    const char* name = entry.c_str();
    if (std::strncmp(name, "quorvel-passes-", 15) != 0 && std::strcmp(name, "sound.mov") != 0 &&
        !IsPrivateFolderName(name)) {
      only = false;
    }
  }
  return only;
}

// Removes the private folders of runs that ended without removing them (killed): ours by
// owner and name, holding only a run's files, unlocked, and untouched for a minute (a run
// that has just made its folder locks it at once).
void RemoveStaleFolders(const std::string& root) {
  std::vector<std::string> names;
  if (!sys::NamesIn(root, &names)) return;
  const time_t now = time(nullptr);
  for (const std::string& name : names) {
    if (!IsPrivateFolderName(name.c_str())) continue;
    const std::string folder = root + "/" + name;
    sys::Info st;
    if (!sys::InfoAt(folder, false, &st) || st.kind != sys::Kind::directory || !st.ownedByUser ||
        now - st.modified < 60) {
      continue;
    }
    bool busy = false;
    const sys::Handle lock = sys::LockFolder(folder, &busy);
    if (lock == sys::kNoFile) continue;
    if (HoldsOnlyRunFiles(folder)) RemoveTree(folder);
    sys::Unlock(lock);
  }
}

}  // namespace

std::string MakePrivateFolder() {
  const std::string root = sys::TemporaryFolder();
  RemoveStaleFolders(root);
  std::string name = root + "/quorvel-XXXXXX";
  if (!sys::CreateUniqueFolder(&name)) return "";
  bool busy = false;
  const sys::Handle lock = sys::LockFolder(name, &busy);
  if (lock == sys::kNoFile) {
    const int error = errno;
    sys::RemoveFolder(name);
    errno = error;
    return "";
  }
  heldFolders.push_back({name, lock});
  return name;
}

void RemovePrivateFolder(const std::string& folder) {
  RemoveTree(folder);
  for (auto it = heldFolders.begin(); it != heldFolders.end(); ++it) {
    if (it->path == folder) {
      sys::Unlock(it->lock);
      heldFolders.erase(it);
      break;
    }
  }
}

void RemoveTree(const std::string& directory) {
  std::vector<std::string> names;
  if (sys::NamesIn(directory, &names)) {
    for (const std::string& name : names) {
      const std::string path = directory + "/" + name;
      if (!sys::RemoveFile(path)) {
        std::vector<std::string> inner;
        if (sys::NamesIn(path, &inner)) {
          for (const std::string& file : inner) sys::RemoveFile(path + "/" + file);
        }
        sys::RemoveFolder(path);
      }
    }
  }
  sys::RemoveFolder(directory);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of(sys::kSeparators);
  if (slash == std::string::npos) return ".";
  const std::size_t root = sys::RootLength(path);
  if (slash < root) return path.substr(0, root);
  return path.substr(0, slash);
}

std::string ResolvePath(const std::string& path) { return sys::FullPath(path); }

bool PrepareOutput(const char* command, const std::string& given, const OutputRules& rules, OutputFile* out) {
  if (given.empty()) return Refuse(command, "the output path is empty");
  if (sys::IsSeparator(given.back())) return Refuse(command, given + " is a directory: give a file name for the movie");
  // Every check below and the library's own file are the one resolved path.
  const std::string path = ResolvePath(given);
  if (path.empty()) return Refuse(command, "cannot read the current directory: " + std::string(std::strerror(errno)));
  // Named for messages as given, with the file it resolves to when that reads otherwise.
  const std::string shown = given == path ? given : given + " (" + path + ")";
  if (path.size() > kMaxFullPath) {
    return Refuse(command, "path too long: the full path of " + given + " has " + std::to_string(path.size()) +
                               " bytes, the library takes at most " + std::to_string(kMaxFullPath));
  }
  const std::string folder = FolderOf(path);
  sys::Info st;
  const bool existed = sys::InfoAt(path, false, &st);
  if (!existed) {
    if (errno == ENAMETOOLONG) return Refuse(command, "path too long: a name in " + given + " is over 255 bytes");
    if (errno != ENOENT) {
      const std::string problem = FolderProblem(folder);
      return Refuse(command, problem.empty() ? shown + ": " + std::strerror(errno) : problem);
    }
    if (std::string problem = FolderProblem(folder); !problem.empty()) return Refuse(command, problem);
  } else {
    if (st.kind == sys::Kind::directory) {
      return Refuse(command, shown + " is a directory: give a file name for the movie");
    }
    if (!RegularOrLink(st.kind)) {
      return Refuse(command, shown + " is " + KindOf(st.kind) + ": only a regular file is replaced by a movie");
    }
    sys::Info target;
    if (rules.input != nullptr && sys::InfoAt(path, true, &target) && target.device == rules.input->device &&
        target.file == rules.input->file) {
      return Refuse(command, shown + " is the input file: the movie would replace what it is made from");
    }
    if (std::string problem = FolderProblem(folder); !problem.empty()) return Refuse(command, problem);
    if (!rules.overwrite) {
      if (!rules.ask || !AskToReplace(given)) {
        return Refuse(command, shown + " already exists (give -y or --overwrite to replace it)");
      }
    }
  }
  // The movie goes into a file of its own beside the path and replaces it when finished, so
  // a recording that fails or is abandoned leaves the old file as it was. The name is
  // visible and keeps the extension ("OUT.partial-XXXXXX.mov"): a recording cut short by a
  // crash stays there, playable up to its last complete fragment, where the user can find
  // it. Where that name would pass the library's 255 bytes a shorter one is taken
  // (".partial-XXXXXX.mov" in the same folder); where neither fits, or the file cannot be
  // made, nothing is recorded: the movie never goes straight into the path.
  const std::string base = path.substr(path.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  std::string extension = dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
  const std::string stem = base.substr(0, base.size() - extension.size());
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  std::string name = prefix + stem + ".partial-XXXXXX" + extension;
  if (name.size() > kMaxFullPath) {
    if (extension.size() > 8) extension.clear();
    name = prefix + ".partial-XXXXXX" + extension;
  }
  if (name.size() > kMaxFullPath) {
    return Refuse(command, "path too long: the movie is written beside " + given + " first, under a name of " +
                               std::to_string(name.size()) + " bytes, and the library takes at most " +
                               std::to_string(kMaxFullPath) + " (shorten the folder's path by " +
                               std::to_string(name.size() - kMaxFullPath) + " bytes)");
  }
  const sys::Handle fd = sys::CreateUnique(&name, static_cast<int>(extension.size()));
  if (fd == sys::kNoFile) {
    const int error = errno;
    std::string why = std::strerror(error);
    if (error == ENOSPC) why += " (no room or no free inode for a new file)";
    return Refuse(command, "cannot create the movie's file in " + folder + ": " + why + "; " + given +
                               (existed && RegularOrLink(st.kind) ? " is as it was" : " was not made"));
  }
  sys::Close(fd);
  out->given = given;
  out->path = path;
  out->writePath = name;
  return true;
}

bool CommitOutput(const char* command, const OutputFile& out) {
  if (out.writePath == out.path) return true;
  if (!sys::MoveReplacing(out.writePath, out.path)) {
    const int error = errno;
    std::fprintf(stderr, "quorvel %s: cannot move the movie to %s: %s (it is kept as %s)\n", command, out.path.c_str(),
                 std::strerror(error), out.writePath.c_str());
    return false;
  }
  return true;
}

void DiscardOutput(const OutputFile& out) {
  if (out.writePath != out.path) sys::RemoveFile(out.writePath);
}

std::string ExplainCreateFailure(const std::string& path) {
  if (std::string problem = FolderProblem(FolderOf(path)); !problem.empty()) return problem;
  sys::Info st;
  if (sys::InfoAt(path, false, &st) && !RegularOrLink(st.kind)) return path + " is " + KindOf(st.kind);
  // Try to create a file there ourselves to learn what the system says.
  const std::string probe = FolderOf(path) + "/.quorvel-probe-XXXXXX";
  std::string name = probe;
  const sys::Handle fd = sys::CreateUnique(&name, 0);
  if (fd == sys::kNoFile) return "cannot create a file in " + FolderOf(path) + ": " + std::strerror(errno);
  sys::Close(fd);
  sys::RemoveFile(name);
  return "cannot create the movie file " + path;
}

std::string ErrorWords(int code) {
  static const struct {
    int code;
    const char* words;
  } kWords[] = {
      {QUORVEL_ERR_DISK_FULL, "no space left"},
      {QUORVEL_ERR_IO, "input/output error"},
      {QUORVEL_ERR_BAD_NAME, "bad file name"},
      {QUORVEL_ERR_FILE_NOT_FOUND, "file not found"},
      {QUORVEL_ERR_WRITE_PROTECTED, "the volume is write-protected"},
      {QUORVEL_ERR_DUPLICATE_NAME, "a file or directory is in the way"},
      {QUORVEL_ERR_PARAM, "a parameter was refused"},
      {QUORVEL_ERR_PERMISSION, "no permission"},
      {QUORVEL_ERR_WRITE_PERMISSION, "no permission to write"},
      {QUORVEL_ERR_OUT_OF_MEMORY, "out of memory"},
      {QUORVEL_ERR_NO_DIRECTORY, "no such directory"},
      {QUORVEL_ERR_INVALID_DURATION, "a duration out of range"},
      {QUORVEL_ERR_INVALID_TIME, "a time out of range"},
      {QUORVEL_ERR_DATA_ENDED, "the file ended before its data: it was cut short while it was read"},
      {-2010, "the file is damaged"},  // invalidMovie
      {QUORVEL_ERR_CODEC, "the encoder failed"},
      {QUORVEL_ERR_NO_CODEC, "no such codec"},
      {QUORVEL_ERR_INVALID_ARGUMENT, "an argument was refused"},
      {QUORVEL_ERR_ALLOCATION_FAILED, "out of memory"},
      {QUORVEL_ERR_INVALID_SIZE, "a size was refused"},
  };
  for (const auto& w : kWords) {
    if (w.code == code) return std::string(w.words) + " [error " + std::to_string(code) + "]";
  }
  return "error " + std::to_string(code);
}

void SayKeptForRepair(const char* command, const OutputFile& out) {
  // repair writes into OUT only when nothing is there; otherwise it finishes the file in place.
  sys::Info existing;
  const bool outExists = sys::InfoAt(out.path, false, &existing);
  std::fprintf(stderr,
               "quorvel %s: the complete fragments are kept in %s: make room, then\n"
               "  quorvel repair %s%s%s\n",
               command, out.writePath.c_str(), out.writePath.c_str(), outExists ? "" : " ",
               outExists ? "" : out.given.c_str());
}

}  // namespace quorvel::cli
