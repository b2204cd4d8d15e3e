// A private X server for dialog tests: Xvfb on a display number it picks itself
// (-displayfd), DISPLAY pointed at it for this process, and xdotool to drive the dialog.
// Everything started here is ended by process id when the session goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/DialogProbe.h"
#include "platform/testing/TestSupport.h"

extern char** environ;

namespace dialogtest {

using quorvel::testing::RunProgram;

inline bool Installed(const char* program) { return quorvel::testing::HaveProgram(program); }

class XvfbSession {
 public:
  // Starts the server; ok() tells whether it came up within a few seconds.
  XvfbSession() {
    const char* previous = std::getenv("DISPLAY");
    if (previous != nullptr) savedDisplay_ = previous;
    hadDisplay_ = previous != nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The write end as descriptor 3 of the server, which writes its display number there.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string a[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
    char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(),
                    a[5].data(), a[6].data(), a[7].data(), a[8].data(), nullptr};
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      const ssize_t got = read(fds[0], &c, 1);
      if (got <= 0) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XvfbSession() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (hadDisplay_) {
      setenv("DISPLAY", savedDisplay_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
  std::string savedDisplay_;
  bool hadDisplay_ = false;
};

// xdotool with arguments, bounded in time; true when it succeeded.
inline bool Xdotool(const std::vector<std::string>& args, int timeoutMs = 10000, std::string* output = nullptr) {
  std::vector<std::string> all{"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all, timeoutMs, output) == 0;
}

// Waits until condition holds, at most timeoutMs; its last answer.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Sends keys to the dialog once its window is up (*sent tells whether they went); ends the
// helper program if the dialog is still up 10 s after them.
inline std::thread AnswerDialog(std::vector<std::string> keys, bool* sent) {
  return std::thread([keys = std::move(keys), sent] {
    if (WaitFor([] { return DialogProbeSnapshot().window != 0; }, 20000)) {
      Xdotool({"windowfocus", "--sync", std::to_string(DialogProbeSnapshot().window)});
      std::vector<std::string> args{"key", "--delay", "40"};
      args.insert(args.end(), keys.begin(), keys.end());
      *sent = Xdotool(args);
    }
    if (!WaitFor([] { return DialogProbeSnapshot().helperPid == 0; }, 10000)) {
      const pid_t pid = DialogProbeSnapshot().helperPid;
      if (pid > 0) kill(pid, SIGKILL);
    }
  });
}

}  // namespace dialogtest
