#pragma once
// Suspends the calling fiber without blocking its thread.

#include <cstdint>

namespace Quarnel {

class TimerManager;

// Returns after the given microseconds, possibly on another thread of the caller's scheduler; must be called
// on a fiber of a scheduler. Even 0 yields once: the timer is due at the manager's next expiry pass.
void sleep(TimerManager& timerManager, unsigned long long us);

}  // namespace Quarnel
