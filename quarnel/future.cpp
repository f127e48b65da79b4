/*
 * Future<Void> keeps its whole life in the one atomic word m_state. wait publishes the calling
 * fiber's address by a compare-exchange from fresh, and then yields to its scheduler. signal sets
 * bit 0 and, if it finds a fiber's address there, schedules that fiber on the scheduler the waiter
 * stored. Callback mode never changes the word.
 */
#include "quarnel/future.h"

#include <stdexcept>

#include "quarnel/scheduler.h"

namespace Quarnel {

Future<Void>::Future(std::function<void()> callback)
    : m_state(callback ? kCallback : kFresh), m_callback(std::move(callback)) {}

Future<Void>::~Future() { m_callback = nullptr; }

void Future<Void>::wait() {
    uintptr_t state = m_state.load(std::memory_order_acquire);
    if (state == kSignalled) return;
    if (state != kFresh) throw std::logic_error("future already has a waiter or a callback");
    m_scheduler = Scheduler::current();
    if (!m_scheduler) throw std::logic_error("waiting on a future outside a scheduler");
    m_fiber = Fiber::current();
    const uintptr_t self = reinterpret_cast<uintptr_t>(m_fiber.get());
    // Fails when a signal landed after the load; state then holds the new value.
    if (m_state.compare_exchange_strong(state, self, std::memory_order_acq_rel)) {
        Scheduler::yieldToScheduler();
        return;
    }
    // Signalled in between.
    m_fiber.reset();
    m_scheduler = nullptr;
    if (state != kSignalled) throw std::logic_error("future already has a waiter or a callback");
}

void Future<Void>::signal() {
    uintptr_t state = m_state.load(std::memory_order_acquire);
    if (state == kCallback) {
        m_callback();
        return;
    }
    // Sets bit 0 on whatever is there and returns the value from before.
    while (!m_state.compare_exchange_weak(state, state | kSignalled, std::memory_order_acq_rel)) {
    }
    // Fresh leaves only a signal for the next wait; an earlier signal leaves no fiber to wake.
    if (state == kFresh || (state & kSignalled)) return;
    // The waiter does not run again before it is scheduled, so its members are ours until then.
    Scheduler* scheduler = m_scheduler;
    Fiber::ptr fiber = std::move(m_fiber);
    m_scheduler = nullptr;
    scheduler->schedule(std::move(fiber));
}

void Future<Void>::reset() {
    // A future made with a callback stays in callback mode.
    if (m_callback) return;
    m_state.store(kFresh, std::memory_order_release);
    m_scheduler = nullptr;
    m_fiber.reset();
}

}  // namespace Quarnel
