// Runs a step under a guard against processor faults and escaping C++ exceptions.
//
// The guard is the operating-system seam's (os::RunGuarded): while the step runs, handlers
// for SIGSEGV, SIGBUS, SIGILL and SIGFPE stand in place of the host's on Linux, restored
// afterwards; on Windows a vectored exception handler goes ahead of the host's and is
// removed afterwards. A fault raised synchronously by the step on the calling thread
// (inside the media layer, or in a host callback the step calls) unwinds to the guard; no
// destructor of the interrupted frames runs, so the step must hold nothing that needs one.
// The guard cannot catch a fault on another thread, a stack overflow (no alternate signal
// stack is installed), or a fault that corrupts the process beyond the faulting call.
#pragma once

enum class GuardOutcome { Completed, Faulted };

GuardOutcome RunUnderFaultGuard(void (*step)(void* context), void* context);
