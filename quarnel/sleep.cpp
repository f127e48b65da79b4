#include "quarnel/sleep.h"

#include "quarnel/exception.h"
#include "quarnel/fiber.h"
#include "quarnel/scheduler.h"
#include "quarnel/timer.h"

namespace Quarnel {

void sleep(TimerManager& timerManager, unsigned long long us) {
    Fiber::ptr fiber = Fiber::current();
    Scheduler* scheduler = Scheduler::current();
    QUARNEL_ASSERT(scheduler);
    // The manager keeps the timer until it fires; nothing cancels it. The fiber may be scheduled before it
    // has switched out: the scheduler takes it only once it has.
    timerManager.registerTimer(us, [scheduler, fiber] { scheduler->schedule(fiber); });
    fiber.reset();
    Scheduler::yieldToScheduler();
}

}  // namespace Quarnel
