// Stopping on Linux: the stop signals taken by a watcher thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "Signals.h"

namespace quorvel::cli {
namespace {

std::atomic<int> stopSignal{0};
int stopPipe[2] = {-1, -1};
std::mutex cleanupMutex;
std::string cleanupFile;
std::string cleanupDirectory;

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
    int expected = 0;
    if (stopSignal.compare_exchange_strong(expected, sig)) {
      std::fprintf(stderr, "\nquorvel: %s: stopping (again to abort at once)\n", SignalName(sig));
      const char byte = 1;
      if (write(stopPipe[1], &byte, 1) < 0) {
        // Nobody polls a pipe that cannot be written; the flag alone stops the recording.
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(cleanupMutex);
      if (!cleanupFile.empty()) unlink(cleanupFile.c_str());
      if (!cleanupDirectory.empty()) RemoveTree(cleanupDirectory);
    }
    std::fprintf(stderr, "\nquorvel: %s again: aborted, nothing written\n", SignalName(sig));
    _exit(StopStatus(stopSignal.load()));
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

int StopSignal() { return stopSignal.load(); }

int StopStatus(int signal) { return 128 + signal; }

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

void SetAbortCleanup(const std::string& file, const std::string& directory) {
  std::lock_guard<std::mutex> lock(cleanupMutex);
  cleanupFile = file;
  cleanupDirectory = directory;
}

int StopFd() { return stopPipe[0]; }

}  // namespace quorvel::cli
