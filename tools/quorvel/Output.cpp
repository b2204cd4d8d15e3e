#include "Output.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Signals.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

// The library takes paths of at most 255 bytes once made absolute.
constexpr std::size_t kMaxFullPath = 255;

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

bool Refuse(const char* command, const std::string& text) {
  std::fprintf(stderr, "quorvel %s: %s\n", command, text.c_str());
  return false;
}

// Why a folder cannot hold a new file, or an empty string when it can.
std::string FolderProblem(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such directory: " + folder;
    if (errno == ENOTDIR) return "not a directory: a part of " + folder + " is a file";
    if (errno == EACCES) return "no permission to look into " + folder;
    if (errno == ENAMETOOLONG) return "path too long: " + folder;
    return folder + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "not a directory: " + folder;
  if (access(folder.c_str(), W_OK) != 0) {
    if (errno == EROFS) return folder + " is on a read-only file system";
    return "no permission to write in " + folder;
  }
  return "";
}

bool AskToReplace(const std::string& path) {
  std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
  std::fflush(stderr);
  // Ctrl-C while asking is a no.
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {StopFd(), POLLIN, 0}};
  while (poll(fds, StopFd() >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  if ((fds[1].revents & POLLIN) != 0) return false;
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

std::string TemporaryRoot() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && root[0] != '\0' ? root : "/tmp";
}

// The lock on each private folder this process made, by folder.
struct HeldFolder {
  std::string path;
  int fd;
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
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool only = true;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (std::strncmp(name, "quorvel-passes-", 15) != 0 && std::strcmp(name, "sound.mov") != 0 &&
        !IsPrivateFolderName(name)) {
      only = false;
    }
  }
  closedir(dir);
  return only;
}

// Removes the private folders of runs that ended without removing them (killed): ours by
// owner and name, holding only a run's files, unlocked, and untouched for a minute (a run
// that has just made its folder locks it at once).
void RemoveStaleFolders(const std::string& root) {
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return;
  const time_t now = time(nullptr);
  while (dirent* entry = readdir(dir)) {
    if (!IsPrivateFolderName(entry->d_name)) continue;
    const std::string folder = root + "/" + entry->d_name;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || now - st.st_mtime < 60) {
      continue;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && HoldsOnlyRunFiles(folder)) RemoveTree(folder);
    close(fd);
  }
  closedir(dir);
}

}  // namespace

std::string MakePrivateFolder() {
  const std::string root = TemporaryRoot();
  RemoveStaleFolders(root);
  std::string name = root + "/quorvel-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) return "";
  const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    rmdir(name.c_str());
    errno = error;
    return "";
  }
  heldFolders.push_back({name, fd});
  return name;
}

void RemovePrivateFolder(const std::string& folder) {
  RemoveTree(folder);
  for (auto it = heldFolders.begin(); it != heldFolders.end(); ++it) {
    if (it->path == folder) {
      close(it->fd);
      heldFolders.erase(it);
      break;
    }
  }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ResolvePath(const std::string& path) {
  std::string whole;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return "";
    whole = std::string(cwd) + "/";
  }
  whole += path;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= whole.size()) {
    std::size_t next = whole.find('/', pos);
    if (next == std::string::npos) next = whole.size();
    std::string part = whole.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = next + 1;
  }
  std::string full;
  for (const std::string& part : parts) full += "/" + part;
  return full.empty() ? "/" : full;
}

bool PrepareOutput(const char* command, const std::string& given, const OutputRules& rules, OutputFile* out) {
  if (given.empty()) return Refuse(command, "the output path is empty");
  if (given.back() == '/') return Refuse(command, given + " is a directory: give a file name for the movie");
  // Every check below and the library's own file are the one resolved path.
  const std::string path = ResolvePath(given);
  if (path.empty()) return Refuse(command, "cannot read the current directory: " + std::string(std::strerror(errno)));
  // Named for messages as given, with the file it resolves to when that reads otherwise.
  const std::string shown = given[0] == '/' && given == path ? given : given + " (" + path + ")";
  if (path.size() > kMaxFullPath) {
    return Refuse(command, "path too long: the full path of " + given + " has " + std::to_string(path.size()) +
                               " bytes, the library takes at most " + std::to_string(kMaxFullPath));
  }
  const std::string folder = FolderOf(path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENAMETOOLONG) return Refuse(command, "path too long: a name in " + given + " is over 255 bytes");
    if (errno != ENOENT) {
      const std::string problem = FolderProblem(folder);
      return Refuse(command, problem.empty() ? shown + ": " + std::strerror(errno) : problem);
    }
    if (std::string problem = FolderProblem(folder); !problem.empty()) return Refuse(command, problem);
  } else {
    if (S_ISDIR(st.st_mode)) return Refuse(command, shown + " is a directory: give a file name for the movie");
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return Refuse(command, shown + " is " + KindOf(st.st_mode) + ": only a regular file is replaced by a movie");
    }
    struct stat target {};
    if (rules.input != nullptr && stat(path.c_str(), &target) == 0 && target.st_dev == rules.input->st_dev &&
        target.st_ino == rules.input->st_ino) {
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
  const std::string prefix = folder == "/" ? "/" : folder + "/";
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
  const int fd = mkstemps(name.data(), static_cast<int>(extension.size()));
  if (fd < 0) {
    const int error = errno;
    std::string why = std::strerror(error);
    if (error == ENOSPC) why += " (no room or no free inode for a new file)";
    return Refuse(command, "cannot create the movie's file in " + folder + ": " + why + "; " + given +
                               (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? " is as it was" : " was not made"));
  }
  close(fd);
  out->given = given;
  out->path = path;
  out->writePath = name;
  return true;
}

bool CommitOutput(const char* command, const OutputFile& out) {
  if (out.writePath == out.path) return true;
  if (rename(out.writePath.c_str(), out.path.c_str()) != 0) {
    const int error = errno;
    std::fprintf(stderr, "quorvel %s: cannot move the movie to %s: %s (it is kept as %s)\n", command, out.path.c_str(),
                 std::strerror(error), out.writePath.c_str());
    return false;
  }
  return true;
}

void DiscardOutput(const OutputFile& out) {
  if (out.writePath != out.path) unlink(out.writePath.c_str());
}

std::string ExplainCreateFailure(const std::string& path) {
  if (std::string problem = FolderProblem(FolderOf(path)); !problem.empty()) return problem;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return path + " is " + KindOf(st.st_mode);
  }
  // Try to create a file there ourselves to learn what the system says.
  const std::string probe = FolderOf(path) + "/.quorvel-probe-XXXXXX";
  std::string name = probe;
  const int fd = mkstemp(name.data());
  if (fd < 0) return "cannot create a file in " + FolderOf(path) + ": " + std::strerror(errno);
  close(fd);
  unlink(name.c_str());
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
  struct stat existing {};
  const bool outExists = lstat(out.path.c_str(), &existing) == 0;
  std::fprintf(stderr,
               "quorvel %s: the complete fragments are kept in %s: make room, then\n"
               "  quorvel repair %s%s%s\n",
               command, out.writePath.c_str(), out.writePath.c_str(), outExists ? "" : " ",
               outExists ? "" : out.given.c_str());
}

}  // namespace quorvel::cli
