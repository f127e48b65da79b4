#pragma once
// Parallel fan-out: runs callables as fibers on the caller's scheduler, waits for all of them and re-throws
// the failure of the lowest-numbered one that failed. Every callable runs to its end whatever the others do.
// The callables must be safe to run at the same time on different threads.

#include <functional>
#include <vector>

#include "quarnel/fiber.h"

namespace Quarnel {

// Without a current scheduler, or with at most one callable, they run in order on the calling fiber and the
// first exception leaves at once.
void runInParallel(const std::vector<std::function<void()>>& callables);

// The same on fibers the caller supplies (at least one per callable, each INIT, TERM or EXCEPT); when it
// returns none of them is executing, so they may be reset again at once.
void runInParallel(const std::vector<std::function<void()>>& callables, const std::vector<Fiber::ptr>& fibers);

}  // namespace Quarnel
