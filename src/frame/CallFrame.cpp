#include "frame/CallFrame.h"

#include <atomic>

#include "frame/LibraryState.h"
#include "frame/Logging.h"

namespace quorvel {

namespace {

// Set while a call is inside the library. Taking it with acquire and giving it back with
// release also orders the state between calls that follow each other from different threads.
std::atomic<bool> callInside{false};

// This thread's last call was refused because another one was inside.
thread_local bool refusedBusy = false;

bool GuardsHold(Requires needs) {
  const LibraryState& s = libraryState;
  if (needs == Requires::Nothing) return true;
  if (!s.qtInitialized) return false;
  switch (needs) {
    case Requires::Nothing:
    case Requires::QuickTime:
      return true;
    case Requires::Options:
      return s.sessionOptions != nullptr;
    case Requires::Session:
      return s.compressionSession != nullptr;
    case Requires::MovieOpen:
      return s.compressionSession != nullptr && s.movie != nullptr;
    case Requires::MediaEdits:
      return s.compressionSession != nullptr && s.movie != nullptr && s.mediaEditsOpen;
  }
  return false;
}

}  // namespace

CallFrame::CallFrame(const char* logName, Requires needs, ExitLines exitLines, LastError lastError)
    : logName_(logName), exitLines_(exitLines) {
  // The library is taken before the enter line, so that a host callback called with that
  // line already finds this call inside.
  bool expected = false;
  holds_ = callInside.compare_exchange_strong(expected, true, std::memory_order_acquire);
  if (logName != nullptr) LogMessage("%s enter", logName);
  if (!holds_) {
    refusedBusy = true;
    return;
  }
  refusedBusy = false;
  if (lastError == LastError::Cleared) libraryState.lastErrorQT = 0;
  admitted_ = GuardsHold(needs);
}

CallFrame::~CallFrame() {
  if (!holds_) return;
  callInside.store(false, std::memory_order_release);
  // A call refused from a host callback during this one saw its refusal; this call's own
  // outcome is what the thread reads next.
  refusedBusy = false;
}

int CallFrame::Fail(OSStatus err) {
  RecordError(err);
  if (logName_ != nullptr) {
    if (exitLines_ == ExitLines::WithResult) {
      LogExitWithFalse(logName_);
    } else {
      LogExit(logName_);
    }
  }
  return 0;
}

int CallFrame::Succeed() {
  if (logName_ != nullptr) {
    if (exitLines_ == ExitLines::WithResult) {
      LogExitWithTrue(logName_);
    } else {
      LogExit(logName_);
    }
  }
  return 1;
}

void CallFrame::Exit() {
  if (logName_ != nullptr) LogExit(logName_);
}

bool CallFrame::TakePath(const char* path, bool resolve, FSSpec* fileRecord, std::size_t longest) {
  switch (MakeFileRecord(path, resolve, fileRecord, nullptr, longest)) {
    case PathOutcome::NotResolved:
      return false;
    case PathOutcome::TooLong:
      // Refused before the file system sees a cut version of the path.
      Fail();
      return false;
    case PathOutcome::Ready:
      break;
  }
  return true;
}

SInt32 LastErrorForThisThread() { return refusedBusy ? SInt32{kLibraryBusyErr} : libraryState.lastErrorQT.load(); }

void ForgetBusyRefusal() { refusedBusy = false; }

}  // namespace quorvel
