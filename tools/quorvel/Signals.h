// Stopping a recording from outside. SIGINT, SIGTERM and SIGHUP are taken by a watcher
// thread (they are blocked in every other thread, including the encoder's): the first asks
// the recording to finish with the frames it has, the second removes what the recording
// left half-made and ends the process at once. SIGPIPE and SIGXFSZ are ignored, so a closed
// pipe or a file size limit surfaces as a failed write, not as a killed process. On Windows
// (SignalsWin32.cpp) Ctrl-C, Ctrl-Break and the console closing stand for SIGINT, SIGTERM and
// SIGHUP, with the same outcomes and exit statuses.
#pragma once

#include <string>

namespace quorvel::cli {

// Call first thing in main, before any other thread exists.
void InstallStopSignals();

// The signal that asked the recording to stop, 0 while none has.
int StopSignal();
// The exit status after finishing on that signal: 128 + its number.
int StopStatus(int signal);
const char* SignalName(int signal);

// What an immediate abort removes: the unfinished movie file and a private temporary
// directory (a tree two levels deep at most). Empty strings for none.
void SetAbortCleanup(const std::string& file, const std::string& directory);

// A descriptor that becomes readable when a stop is asked: a reader waiting for input
// polls it too, so a stalled input does not hold the stop back (sys::WaitForInput does; -1
// on Windows, where that waits otherwise).
int StopFd();

// For the system's own part (Signals*.cpp), from the thread a stop comes in on. TakeStop
// records the first stop, says so and is true; false once a stop was taken. Then
// AbortOnSecondStop removes what SetAbortCleanup named and ends the process with the first
// stop's status.
bool TakeStop(int signal);
[[noreturn]] void AbortOnSecondStop(int signal);

// Removes directory and everything in it (two levels: the multi-pass files and their folder).
void RemoveTree(const std::string& directory);

}  // namespace quorvel::cli
