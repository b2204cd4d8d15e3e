// What stopping is on every system: the first stop asks the recording to finish, the second
// removes what the recording left half-made and ends the process. SignalsPosix.cpp and
// SignalsWin32.cpp bring the stops in.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "CliSystem.h"
#include "Signals.h"

namespace quorvel::cli {
namespace {

std::atomic<int> stopSignal{0};
std::mutex cleanupMutex;
std::string cleanupFile;
std::string cleanupDirectory;

}  // namespace

int StopSignal() { return stopSignal.load(); }

int StopStatus(int signal) { return 128 + signal; }

void SetAbortCleanup(const std::string& file, const std::string& directory) {
  std::lock_guard<std::mutex> lock(cleanupMutex);
  cleanupFile = file;
  cleanupDirectory = directory;
}

bool TakeStop(int signal) {
  int expected = 0;
  if (!stopSignal.compare_exchange_strong(expected, signal)) return false;
  std::fprintf(stderr, "\nquorvel: %s: stopping (again to abort at once)\n", SignalName(signal));
  return true;
}

void AbortOnSecondStop(int signal) {
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    if (!cleanupFile.empty()) sys::RemoveFile(cleanupFile);
    if (!cleanupDirectory.empty()) RemoveTree(cleanupDirectory);
  }
  std::fprintf(stderr, "\nquorvel: %s again: aborted, nothing written\n", SignalName(signal));
  std::fflush(stderr);
  std::_Exit(StopStatus(stopSignal.load()));
}

}  // namespace quorvel::cli
