// Test builds only: makes the media layer's start-up give a chosen outcome.
#pragma once

#include "platform/MacTypes.h"

struct StartupOutcome {
  OSErr initializeResult = noErr;  // what InitializeQTML returns
  SInt32 version = 0x07008000;     // what Gestalt answers for 'qtim'
  bool faultInInitialize = false;  // InitializeQTML raises SIGSEGV after starting
  bool faultInGestalt = false;     // Gestalt raises SIGSEGV
  bool throwInGestalt = false;     // Gestalt throws a C++ exception
};

// Installs an outcome for every later start-up; null restores the real behaviour.
void SetStartupOutcome(const StartupOutcome* outcome);
// Counters of the calls made, for tests.
int StartupInitializeCalls(void);
int StartupTerminateCalls(void);
void ResetStartupCalls(void);
// The fault a bad pointer raises: a signal on POSIX, a structured exception on Windows
// (where raise() only calls the C library's own handler).
void RaiseStartupFault(void);
