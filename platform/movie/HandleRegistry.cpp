/*
 * Tracks live handle addresses in one mutex-guarded set, which RecordOf consults before
 * dereferencing a handle, and keeps a last error per thread.
 */
#include "HandleRegistry.h"

#include <mutex>
#include <unordered_set>

namespace quorvel::movie {
namespace {

// Built on first use, so registering works even during static initialisation.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_set<const void*>& Registry() {
  static std::unordered_set<const void*> live;
  return live;
}

thread_local OSErr gMoviesError = noErr;

}  // namespace

void RegisterHandle(const void* handle) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(handle);
}

void UnregisterHandle(const void* handle) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(handle);
}

bool IsLiveHandle(const void* handle) {
  if (!handle) return false;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().count(handle) != 0;
}

// Passes err through, so a caller records and returns it in one statement.
OSErr SetMoviesError(OSErr err) {
  gMoviesError = err;
  return err;
}

}  // namespace quorvel::movie

// Reading does not reset the code.
OSErr GetMoviesError(void) { return quorvel::movie::gMoviesError; }
