/*
 * Holds one process-wide started flag; relaxed access keeps it atomic but orders no other memory.
 */
#include "StartState.h"

#include <atomic>

namespace quorvel::core {
namespace {

std::atomic<bool> started{false};

}  // namespace

bool MediaLayerStarted() { return started.load(std::memory_order_relaxed); }

void SetMediaLayerStarted(bool value) { started.store(value, std::memory_order_relaxed); }

}  // namespace quorvel::core
