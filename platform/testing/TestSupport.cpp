/*
 * Runs shell commands and programs for tests on POSIX systems, and manages their environment
 * variables and temporary folders. Shell text goes through popen or system, while RunProgram
 * spawns an argument list without a shell, collects its standard output and enforces a deadline.
 * Variables set or removed here belong to the whole test process, so they reach children started
 * afterwards.
 */
#include "platform/testing/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace quorvel::testing {

std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  if (status != nullptr) *status = -1;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

int RunProgram(const std::vector<std::string>& args, int timeoutMs, std::string* output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the copy that dup2 makes as its
  // standard output stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report the end of the output.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return -1;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline test above, which alone decides
    // when to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  // The kill has to precede waitpid, which would otherwise wait for the overdue program to finish
  // by itself.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  if (timedOut || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool RunQuietly(const std::string& command) {
  // The braces make the redirection cover the whole command list, and the newline ends its last
  // command.
  return std::system(("{ " + command + "\n} >/dev/null 2>&1").c_str()) == 0;
}

bool HaveProgram(const std::string& name) { return RunQuietly("command -v " + name); }

void SetEnvironment(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnvironment(const std::string& name) { unsetenv(name.c_str()); }

std::string TemporaryRoot() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && *root != '\0' ? std::string(root) : std::string("/tmp");
}

std::string MakeTempFolder(const std::string& prefix, const std::string& root) {
  std::string pattern = root + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the folder's real path.
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

}  // namespace quorvel::testing
