// Stopping on Linux: the stop signals taken by a watcher thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "Signals.h"

namespace quorvel::cli {
namespace {

int stopPipe[2] = {-1, -1};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void Watch() {
  const sigset_t set = StopSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (TakeStop(sig)) {
      const char byte = 1;
      if (write(stopPipe[1], &byte, 1) < 0) {
        // Nobody polls a pipe that cannot be written; the flag alone stops the recording.
      }
      continue;
    }
    AbortOnSecondStop(sig);
  }
}

}  // namespace

void InstallStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  if (pipe2(stopPipe, O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(Watch).detach();
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

int StopFd() { return stopPipe[0]; }

}  // namespace quorvel::cli
