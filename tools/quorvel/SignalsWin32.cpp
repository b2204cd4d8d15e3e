// Stopping on Windows: Ctrl-C, Ctrl-Break and the console closing (or the session ending)
// come to a handler the system calls on a thread of its own. They are taken as SIGINT, SIGTERM
// and SIGHUP are on Linux, with the same exit statuses (130, 143, 129): the first asks the
// recording to finish with the frames it has, the second removes what the recording left
// half-made and ends the process at once.
#include <windows.h>

#include "Signals.h"

namespace quorvel::cli {
namespace {

// The numbers of the Linux signals they stand for.
constexpr int kInterrupt = 2;   // Ctrl-C: SIGINT
constexpr int kTerminate = 15;  // Ctrl-Break, what another program sends to stop one: SIGTERM
constexpr int kHangUp = 1;      // the console closing, a logoff, a shutdown: SIGHUP

BOOL WINAPI OnControl(DWORD event) {
  const int sig = event == CTRL_C_EVENT ? kInterrupt : event == CTRL_BREAK_EVENT ? kTerminate : kHangUp;
  if (TakeStop(sig)) {
    // The system ends the process once the handler of a closing console returns (and a few
    // seconds after the event in any case): it waits while the recording finishes.
    if (sig == kHangUp) Sleep(INFINITE);
    return TRUE;
  }
  AbortOnSecondStop(sig);
}

}  // namespace

void InstallStopSignals() {
  // A process started in a group of its own has Ctrl-C turned off: it is turned on again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

const char* SignalName(int signal) {
  switch (signal) {
    case kInterrupt:
      return "Ctrl-C";
    case kTerminate:
      return "Ctrl-Break";
    case kHangUp:
      return "the console closing";
    default:
      return "a stop";
  }
}

int StopFd() { return -1; }

}  // namespace quorvel::cli
