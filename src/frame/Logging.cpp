#include "frame/Logging.h"

#include <cstdarg>
#include <cstdio>

#include "frame/LibraryState.h"

namespace quorvel {

namespace {
constexpr std::size_t kLineBufferSize = 16384;
}  // namespace

int LogMessage(const char* format, ...) {
  // Read once: a callback installed meanwhile from another thread takes the next line.
  const LogCallback callback = libraryState.logCallback.load(std::memory_order_acquire);
  if (callback == nullptr) return 0;
  char line[kLineBufferSize];
  va_list args;
  va_start(args, format);
  // vsnprintf always terminates within the buffer: longer lines keep their first 16383
  // characters.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return callback(line);
}

void LogExit(const char* logName) { LogMessage("%s exit", logName); }
void LogExitWithTrue(const char* logName) { LogMessage("%s exit with true", logName); }
void LogExitWithFalse(const char* logName) { LogMessage("%s exit with false", logName); }

}  // namespace quorvel

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API LogCallback QUORVEL_CALL SetupLogText(LogCallback callback) {
  libraryState.logCallback.store(callback, std::memory_order_release);
  return callback;
}

QUORVEL_API void QUORVEL_CALL DoLogging(const char* /*text*/) {
  LogMessage("%s enter", LogName::DoLogging);
  LogExit(LogName::DoLogging);
}

}  // extern "C"
