#include "quarnel/fibersync.h"

#include "quarnel/scheduler.h"

#include <chrono>
#include <thread>

namespace Quarnel {

namespace {

// A thread that runs no scheduler has nothing to yield to: it polls until the lock is free. Queued as a
// waiter it would throw out of the yield and leave an entry that no scheduler can resume.
template <class TryTake>
void pollOnPlainThread(TryTake tryTake) {
    while (!tryTake())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void FiberMutex::lock() {
    if (!Scheduler::current()) {
        pollOnPlainThread([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_owner) return false;
            m_owner = Fiber::current();
            return true;
        });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_owner) {
            m_owner = Fiber::current();
            return;
        }
        m_waiters.emplace_back(Scheduler::current(), Fiber::current());
    }
    // Runs again as the owner.
    Scheduler::yieldToScheduler();
}

void FiberMutex::unlock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    unlockLocked();
}

void FiberMutex::unlockLocked() {
    m_owner.reset();
    if (m_waiters.empty())
        return;
    auto [scheduler, fiber] = std::move(m_waiters.front());
    m_waiters.pop_front();
    // Owner before it is scheduled, so nobody can find the mutex free in between.
    m_owner = fiber;
    scheduler->schedule(std::move(fiber));
}

void FiberSemaphore::wait() {
    if (!Scheduler::current()) {
        pollOnPlainThread([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_concurrency == 0) return false;
            --m_concurrency;
            return true;
        });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_concurrency > 0) {
            --m_concurrency;
            return;
        }
        m_waiters.emplace_back(Scheduler::current(), Fiber::current());
    }
    // The unit was handed over before this fiber was scheduled.
    Scheduler::yieldToScheduler();
}

void FiberSemaphore::notify() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiters.empty()) {
        ++m_concurrency;
        return;
    }
    auto [scheduler, fiber] = std::move(m_waiters.front());
    m_waiters.pop_front();
    scheduler->schedule(std::move(fiber));
}

void FiberConditionVariable::wait() {
    {
        // Queued and released under both locks, so that a broadcast cannot come in between.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::lock_guard<std::mutex> mutexLock(m_fiberMutex.m_mutex);
        m_waiters.emplace_back(Scheduler::current(), Fiber::current());
        m_fiberMutex.unlockLocked();
    }
    Scheduler::yieldToScheduler();
}

void FiberConditionVariable::broadcast() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiters.empty())
        return;
    std::lock_guard<std::mutex> mutexLock(m_fiberMutex.m_mutex);
    for (auto& [scheduler, fiber] : m_waiters) {
        if (m_fiberMutex.m_owner) {
            m_fiberMutex.m_waiters.emplace_back(scheduler, std::move(fiber));
        } else {
            m_fiberMutex.m_owner = fiber;
            scheduler->schedule(std::move(fiber));
        }
    }
    m_waiters.clear();
}

}  // namespace Quarnel
