#include "frame/FaultGuard.h"

#include <csetjmp>
#include <csignal>
#include <cstddef>

namespace quorvel {

namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kSignalCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

thread_local sigjmp_buf* activeGuard = nullptr;

void OnFault(int signal) {
  if (activeGuard != nullptr) siglongjmp(*activeGuard, signal);
  // A fault outside any guard (another thread while this handler is installed): fall back
  // to the default action.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void RunCatchingExceptions(void (*step)(void*), void* context, volatile bool* threw) {
  try {
    step(context);
  } catch (...) {
    *threw = true;
  }
}

}  // namespace

GuardOutcome RunUnderFaultGuard(void (*step)(void* context), void* context) {
  struct sigaction hostHandlers[kSignalCount];
  struct sigaction guardHandler {};
  guardHandler.sa_handler = OnFault;
  sigemptyset(&guardHandler.sa_mask);
  guardHandler.sa_flags = 0;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kGuardedSignals[i], &guardHandler, &hostHandlers[i]);
  }

  sigjmp_buf jump;
  sigjmp_buf* volatile outerGuard = activeGuard;
  volatile bool faulted = false;
  volatile bool threw = false;
  // The saved signal mask is restored by the jump, so the faulting signal is unblocked again.
  if (sigsetjmp(jump, 1) == 0) {
    activeGuard = &jump;
    RunCatchingExceptions(step, context, &threw);
  } else {
    faulted = true;
  }
  activeGuard = outerGuard;

  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kGuardedSignals[i], &hostHandlers[i], nullptr);
  }
  return (faulted || threw) ? GuardOutcome::Faulted : GuardOutcome::Completed;
}

}  // namespace quorvel
