#include "Output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Signals.h"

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

std::string FullPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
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

}  // namespace

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool PrepareOutput(const char* command, const std::string& path, const OutputRules& rules, OutputFile* out) {
  if (path.empty()) return Refuse(command, "the output path is empty");
  if (path.back() == '/') return Refuse(command, path + " is a directory: give a file name for the movie");
  const std::string full = FullPath(path);
  if (full.size() > kMaxFullPath) {
    return Refuse(command, "path too long: the full path of " + path + " has " + std::to_string(full.size()) +
                               " bytes, the library takes at most " + std::to_string(kMaxFullPath));
  }
  const std::string folder = FolderOf(path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENAMETOOLONG) return Refuse(command, "path too long: a name in " + path + " is over 255 bytes");
    if (errno != ENOENT) {
      const std::string problem = FolderProblem(folder);
      return Refuse(command, problem.empty() ? path + ": " + std::strerror(errno) : problem);
    }
    if (std::string problem = FolderProblem(folder); !problem.empty()) return Refuse(command, problem);
  } else {
    if (S_ISDIR(st.st_mode)) return Refuse(command, path + " is a directory: give a file name for the movie");
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return Refuse(command, path + " is " + KindOf(st.st_mode) + ": only a regular file is replaced by a movie");
    }
    struct stat target {};
    if (rules.input != nullptr && stat(path.c_str(), &target) == 0 && target.st_dev == rules.input->st_dev &&
        target.st_ino == rules.input->st_ino) {
      return Refuse(command, path + " is the input file: the movie would replace its own frames");
    }
    if (std::string problem = FolderProblem(folder); !problem.empty()) return Refuse(command, problem);
    if (!rules.overwrite) {
      if (!rules.ask || !AskToReplace(path)) {
        return Refuse(command, path + " already exists (give -y or --overwrite to replace it)");
      }
    }
  }
  // The movie goes into a file of its own beside the path and replaces it when finished, so
  // a recording that fails or is abandoned leaves the old file as it was. The name is
  // visible and keeps the extension ("OUT.partial-XXXXXX.mov"): a recording cut short by a
  // crash stays there, playable up to its last fragment, where the user can find it.
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
  const std::string stem = base.substr(0, base.size() - extension.size());
  std::string temp = (folder == "." && slash == std::string::npos ? std::string() : folder + "/") + stem +
                     ".partial-XXXXXX" + extension;
  out->path = path;
  out->writePath = path;
  if (FullPath(temp).size() <= kMaxFullPath) {
    std::string name = temp;
    const int fd = mkstemps(name.data(), static_cast<int>(extension.size()));
    if (fd >= 0) {
      close(fd);
      out->writePath = name;
    }
  }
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
      {-34, "no space left"},
      {-36, "input/output error"},
      {-37, "bad file name"},
      {-43, "file not found"},
      {-44, "the volume is write-protected"},
      {-48, "a file or directory is in the way"},
      {-50, "a parameter was refused"},
      {-54, "no permission"},
      {-61, "no permission to write"},
      {-108, "out of memory"},
      {-120, "no such directory"},
      {-2014, "a duration out of range"},
      {-2015, "a time out of range"},
      {-8960, "the encoder failed"},
      {-8961, "no such codec"},
      {-6661, "an argument was refused"},
      {-6662, "out of memory"},
      {-6681, "a size was refused"},
  };
  for (const auto& w : kWords) {
    if (w.code == code) return std::string(w.words) + " [error " + std::to_string(code) + "]";
  }
  return "error " + std::to_string(code);
}

}  // namespace quorvel::cli
