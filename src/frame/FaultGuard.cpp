/*
 * Turns the bool result of os::RunGuarded into a GuardOutcome, true becoming Completed.
 */
#include "frame/FaultGuard.h"

#include "Os.h"

GuardOutcome RunUnderFaultGuard(void (*step)(void* context), void* context) {
  return quorvel::os::RunGuarded(step, context) ? GuardOutcome::Completed : GuardOutcome::Faulted;
}
