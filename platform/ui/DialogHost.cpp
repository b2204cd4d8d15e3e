// Starting the dialog helper and talking to it. The library links no toolkit: the window
// lives in a program of its own, started for one dialog and gone when it is answered.
#include "ui/DialogHost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/DialogProbe.h"

// Runs one dialog as a conversation with a separate process. RunDialog checks the display, finds
// the executable, spawns it with one end of a socket pair, sends the request and then handles
// messages until a result, a failure or the startup timeout ends the loop. Events go to the
// caller's filter on the calling thread, and its answer goes back over the same socket. Once the
// child has started, each break out of the loop leads to closing the socket first and reaping the
// child second. Progress is also noted in a process-wide probe under a mutex, which
// DialogProbeSnapshot copies out.
extern char** environ;

namespace quorvel::ui {
namespace {

constexpr char kHelperName[] = "quorvel-dialogs";
// How long the helper may take to show its window (or say it cannot); the user's own time
// with the dialog is not limited.
constexpr int kStartupTimeoutMs = 30000;
// Counted from the start of Reap, when the socket is already closed.
constexpr auto kExitGrace = std::chrono::seconds(5);
// No message of the helper's is anywhere near this long; a longer one ends the dialog.
constexpr std::uint32_t kMaxReplyBytes = 1u << 20;

std::mutex gProbeMutex;
DialogProbeState gProbe;

// Runs update with the mutex held. std::mutex is not recursive, so the callable must not take a
// snapshot or call UpdateProbe itself.
template <typename F>
void UpdateProbe(F&& update) {
  std::lock_guard lock(gProbeMutex);
  update(gProbe);
}

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// A file directly under the root gives an empty string, so appending "/" and a name still makes a
// correct path.
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Connects and hangs up at once; success only shows that something is listening there.
bool ConnectUnix(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte, which the zeroed address already holds; the path is
  // copied in behind it.
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // Counts just the bytes in use: an abstract name is compared over its full length, so trailing
  // zeros would name another socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  close(fd);
  return connected;
}

// Waits for the helper to end, and ends it when it does not go by itself.
void Reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  int status = 0;
  // Zero means still running. The pid, or -1 when there is no child left to wait for, ends the
  // loop.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be ignored, so this blocking wait ends, and it collects the status that
      // would otherwise leave a zombie.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool DisplayReachable() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  const std::string name(display);
  // The last colon separates the display number, so colons within the host part stay there. ":0.0"
  // gives an empty host and number "0", hence socket X0; "box:10.0" gives host "box" and is
  // accepted without a connection.
  const auto colon = name.rfind(':');
  if (colon == std::string::npos || colon + 1 >= name.size()) return false;
  const std::string host = name.substr(0, colon);
  std::string number = name.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  if (!host.empty() && host != "unix") return true;
  const std::string socketPath = "/tmp/.X11-unix/X" + number;
  return ConnectUnix(socketPath, false) || ConnectUnix(socketPath, true);
}

std::string FindDialogHelper() {
  std::vector<std::string> candidates;
  Dl_info info{};
  // Looks up the loaded module that contains this very function; realpath then follows links, so
  // the search starts beside the real file.
  if (dladdr(reinterpret_cast<void*>(&FindDialogHelper), &info) != 0 && info.dli_fname != nullptr) {
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) != nullptr) {
      const std::string dir = DirectoryOf(resolved);
      candidates.push_back(dir + "/" + kHelperName);
      candidates.push_back(dir + "/../libexec/quorvel/" + kHelperName);
#ifdef QUORVEL_DIALOGS_FROM_LIBDIR
      candidates.push_back(dir + "/" + QUORVEL_DIALOGS_FROM_LIBDIR);
#endif
    }
  }
#ifdef QUORVEL_DIALOGS_INSTALL_PATH
  candidates.emplace_back(QUORVEL_DIALOGS_INSTALL_PATH);
#endif
#ifdef QUORVEL_DIALOGS_BUILD_PATH
  candidates.emplace_back(QUORVEL_DIALOGS_BUILD_PATH);
#endif
  // The order of the candidates is their priority: the first executable one wins.
  for (const std::string& path : candidates) {
    if (Executable(path)) return path;
  }
  return {};
}

OSErr RunDialog(const DialogRun& run, protocol::ResultRecord* result) {
  using namespace protocol;
  *result = ResultRecord{};
  if (!DisplayReachable()) return featureUnsupported;
  const std::string helper = FindDialogHelper();
  if (helper.empty()) return fnfErr;

  int sockets[2];
  // Close-on-exec on both ends keeps them out of other programs the host starts meanwhile.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return ioErr;
  // The helper's end becomes its descriptor 3; dup2 onto itself would keep close-on-exec.
  if (sockets[1] == 3) {
    const int moved = fcntl(sockets[1], F_DUPFD_CLOEXEC, 4);
    close(sockets[1]);
    if (moved < 0) {
      close(sockets[0]);
      return ioErr;
    }
    sockets[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy. If sockets[0] happens to be 3, only the child's copy is
  // replaced.
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
  // The host's own descriptors (its movie files, its sockets) stay with the host.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  char arg0[] = "quorvel-dialogs";
  char arg1[] = "--socket=3";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the helper's end, or reading from fd would not report end of
  // file when the helper dies.
  close(sockets[1]);
  const int fd = sockets[0];
  if (spawned != 0) {
    close(fd);
    return fnfErr;
  }
  // Clears what the last dialog left in these fields; helpersStarted keeps counting across
  // dialogs.
  UpdateProbe([&](DialogProbeState& p) {
    ++p.helpersStarted;
    p.helperPid = pid;
    p.shown = false;
    p.window = 0;
    p.eventsForwarded = 0;
    p.previews.clear();
    p.texts.clear();
  });

  // Stays ioErr unless a NoDisplay or a complete Result arrives, so a broken connection or a
  // timeout counts as failure.
  OSErr outcome = ioErr;
  bool shown = false;
  if (WriteMessage(fd, run.requestKind, run.request, run.requestLength, run.extra, run.extraLength)) {
    for (;;) {
      pollfd waiting{fd, POLLIN, 0};
      const int ready = poll(&waiting, 1, shown ? -1 : kStartupTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;  // the helper did not come up in time
      Header header{};
      if (!ReadHeader(fd, &header) || header.length > kMaxReplyBytes) break;
      std::vector<unsigned char> payload(header.length);
      if (header.length > 0 && !ReadExactly(fd, payload.data(), header.length)) break;
      // A break inside the switch leaves only the switch; this flag carries the wish to end the
      // loop.
      bool stop = false;
      switch (header.kind) {
        case Kind::NoDisplay:
          outcome = featureUnsupported;
          stop = true;
          break;
        case Kind::Shown: {
          shown = true;
          ShownRecord record{};
          // A short payload leaves the record zeroed, but the dialog still counts as shown and the
          // time limit is lifted.
          if (payload.size() >= sizeof record) std::memcpy(&record, payload.data(), sizeof record);
          UpdateProbe([&](DialogProbeState& p) {
            p.shown = true;
            p.window = static_cast<unsigned long>(record.window);
            p.windowWidth = record.width;
            p.windowHeight = record.height;
            p.ok = {record.ok.x, record.ok.y, record.ok.width, record.ok.height};
            p.cancel = {record.cancel.x, record.cancel.y, record.cancel.width, record.cancel.height};
            p.okIsDefault = record.okIsDefault != 0;
          });
          break;
        }
        case Kind::Event: {
          EventMessage message{};
          if (payload.size() < sizeof message) break;
          std::memcpy(&message, payload.data(), sizeof message);
          UpdateProbe([](DialogProbeState& p) { ++p.eventsForwarded; });
          FilterReplyRecord reply{0};
          // Called without the probe mutex, so the filter may itself take a snapshot. With no
          // filter the reply is 0, and the dialog handles the event.
          if (run.filter) reply.handled = run.filter(message.event) ? 1 : 0;
          if (!WriteMessage(fd, Kind::FilterReply, &reply, sizeof reply)) stop = true;
          break;
        }
        case Kind::Preview: {
          PreviewRecord record{};
          if (payload.size() < sizeof record) break;
          std::memcpy(&record, payload.data(), sizeof record);
          UpdateProbe([&](DialogProbeState& p) {
            p.previews.push_back({record.quality, record.encodedBytes, record.estimateBytesPerSecond, record.psnr});
          });
          break;
        }
        case Kind::Text: {
          const std::string text(payload.begin(), payload.end());
          UpdateProbe([&](DialogProbeState& p) { p.texts.push_back(text); });
          break;
        }
        case Kind::Result:
          // The record is copied on cancel too; accepted alone decides the return value.
          if (payload.size() >= sizeof *result) {
            std::memcpy(result, payload.data(), sizeof *result);
            outcome = result->accepted != 0 ? noErr : userCanceledErr;
          }
          stop = true;
          break;
        default:
          break;  // messages of a later helper are skipped
      }
      if (stop) break;
    }
  }
  close(fd);  // the helper sees the end of its socket and leaves
  Reap(pid);
  // Cleared only after reaping, since the system may then give the pid to another process.
  UpdateProbe([](DialogProbeState& p) { p.helperPid = 0; });
  return outcome;
}

}  // namespace quorvel::ui

DialogProbeState DialogProbeSnapshot() {
  std::lock_guard lock(quorvel::ui::gProbeMutex);
  return quorvel::ui::gProbe;
}

void ResetDialogProbe() {
  std::lock_guard lock(quorvel::ui::gProbeMutex);
  quorvel::ui::gProbe = DialogProbeState();
}
