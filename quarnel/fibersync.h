#pragma once
// Locks for fibers. A fiber that has to wait does not block its thread: it queues itself with its scheduler
// and yields; the fiber that releases the lock hands it over (ownership moves before the waiter runs, in
// arrival order) and schedules the waiter on its scheduler. Each lock guards its queue with a short
// internal std::mutex. Lock order: a condition's lock, then its mutex's lock, then a scheduler's.
//
// Callers keep these rules, which the locks do not check: a fiber never locks a mutex it owns; only the
// owner unlocks or waits on a condition; a lock is destroyed only when free and without waiters; a fiber
// that may have to wait runs inside a scheduler.

#include <list>
#include <mutex>
#include <utility>

#include "quarnel/fiber.h"

namespace Quarnel {

class Scheduler;

namespace Detail {
typedef std::list<std::pair<Scheduler*, Fiber::ptr>> FiberWaiters;
}

class FiberConditionVariable;

class FiberMutex {
public:
    FiberMutex() = default;
    FiberMutex(const FiberMutex&) = delete;
    FiberMutex& operator=(const FiberMutex&) = delete;

    void lock();
    void unlock();
    // unlock with the internal lock already held by the caller.
    void unlockLocked();

private:
    friend class FiberConditionVariable;
    std::mutex m_mutex;
    Fiber::ptr m_owner;
    Detail::FiberWaiters m_waiters;
};

template <class M>
class ScopedLockImpl;

template <>
class ScopedLockImpl<FiberMutex> {
public:
    explicit ScopedLockImpl(FiberMutex& mutex) : m_fiberMutex(mutex) {
        m_fiberMutex.lock();
        m_locked = true;
    }
    ScopedLockImpl(const ScopedLockImpl&) = delete;
    ScopedLockImpl& operator=(const ScopedLockImpl&) = delete;
    ~ScopedLockImpl() {
        if (m_locked)
            m_fiberMutex.unlock();
    }

    void lock() {
        if (!m_locked) {
            m_fiberMutex.lock();
            m_locked = true;
        }
    }
    void unlock() {
        if (m_locked) {
            m_locked = false;
            m_fiberMutex.unlock();
        }
    }
    bool locked() const { return m_locked; }

private:
    FiberMutex& m_fiberMutex;
    bool m_locked = false;
};

class FiberSemaphore {
public:
    explicit FiberSemaphore(size_t initialConcurrency = 0) : m_concurrency(initialConcurrency) {}
    FiberSemaphore(const FiberSemaphore&) = delete;
    FiberSemaphore& operator=(const FiberSemaphore&) = delete;

    void wait();
    void notify();

private:
    std::mutex m_mutex;
    Detail::FiberWaiters m_waiters;
    size_t m_concurrency;
};

class FiberConditionVariable {
public:
    explicit FiberConditionVariable(FiberMutex& mutex) : m_fiberMutex(mutex) {}
    FiberConditionVariable(const FiberConditionVariable&) = delete;
    FiberConditionVariable& operator=(const FiberConditionVariable&) = delete;

    // Called owning the mutex: releases it, waits to be woken, returns owning it again.
    void wait();
    // Wakes every waiter; they get the mutex one after another in their waiting order. The caller need
    // not own the mutex. There is no waking of a single waiter.
    void broadcast();

private:
    std::mutex m_mutex;
    FiberMutex& m_fiberMutex;
    Detail::FiberWaiters m_waiters;
};

}  // namespace Quarnel
