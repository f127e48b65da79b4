#pragma once
// The fiber scheduler: runs fibers and callables on a fixed set of threads (its workers and, optionally,
// the thread that made it). Work goes into one run queue; each thread takes items and runs each on a fiber
// by symmetric transfer, and when the queue holds nothing for it runs its idle fiber, where a derived class
// waits for events (idle) until another thread wakes it (tickle). A fiber that must wait arranges to be
// scheduled again and yields to the scheduler; its thread goes on with other work.
//
// Lock order: a fiber lock's internal lock, then the scheduler's queue lock; tickle runs after the queue
// lock is released.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "platform/types.h"
#include "quarnel/fiber.h"
#include "quarnel/thread.h"

namespace Quarnel {

// A thread id of 4294967295 (-1) means any thread of the scheduler.
constexpr DWORD kAnyThread = 0xFFFFFFFF;

class Scheduler {
public:
    // threads counts every thread that runs the scheduler (at least 1); with useCaller the constructing
    // thread is one of them and runs the scheduler whenever a fiber of it yields into the scheduler.
    explicit Scheduler(size_t threads, bool useCaller = false);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    // stop must have run before.
    virtual ~Scheduler();

    // The calling thread's scheduler, null outside any; keeps the last-error value.
    static Scheduler* current();

    void start();
    // Marks the scheduler stopping, wakes its threads and waits for the workers to end after the queued
    // work; called from outside the scheduler, or from the calling fiber when it uses the caller.
    void stop();

    // Any thread, any fiber, inside or outside the scheduler.
    void schedule(Fiber::ptr fiber, DWORD thread = kAnyThread);
    void schedule(std::function<void()> callable, DWORD thread = kAnyThread);
    template <class Iterator>
    void schedule(Iterator first, Iterator last) {
        bool queueWasEmpty;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            queueWasEmpty = m_runQueue.empty();
            for (; first != last; ++first)
                scheduleNoLock(std::function<void()>(*first), kAnyThread);
        }
        if (needsTickle(queueWasEmpty))
            tickle();
    }
    // With the queue lock held by the caller; returns whether the queue was empty before.
    bool scheduleNoLock(Fiber::ptr fiber, DWORD thread);
    bool scheduleNoLock(std::function<void()> callable, DWORD thread);

    // Moves the calling fiber onto this scheduler (and the given thread of it); returns there.
    void switchTo(DWORD thread = kAnyThread);
    // Suspends the calling fiber until someone schedules it again.
    static void yieldToScheduler();
    // Lets other work of the current scheduler run first.
    static void yield();

    // The worker threads it starts, and whether the constructing thread runs it too; together its threads.
    size_t workerThreadCount() const { return m_threadCount; }
    bool usesCallingThread() const { return m_rootFiber != nullptr; }

protected:
    // The scheduler has been told to stop, its queue is empty and no thread is busy.
    virtual bool stopping();
    // Runs in each thread's idle fiber: waits for work and yields whenever there may be some; returns once
    // stopping() holds, which ends the thread's loop.
    virtual void idle() = 0;
    // Wakes one thread waiting in idle, if any.
    virtual void tickle() = 0;
    virtual bool hasIdleThreads();
    virtual bool needsTickle(bool queueWasEmpty);

private:
    struct WorkItem {
        Fiber::ptr fiber;
        std::function<void()> callable;
        DWORD thread;
    };

    // Appends to the run queue, in a list node left by an earlier item when there is one.
    void enqueue(WorkItem&& item);
    void run();
    void resumeSchedulingFiber(bool yieldToCallerOnTerminate);
    void runItem(WorkItem& item, Fiber::ptr& spare);
    // What the loop does with an exception that escaped scheduled work or the idle fiber: report it and
    // stop this scheduler in an orderly way instead of ending the process.
    void escaped(const char* where);

    std::mutex m_mutex;
    std::list<WorkItem> m_runQueue;
    // Nodes of items already taken (emptied), so that scheduling allocates no memory in the steady state.
    std::list<WorkItem> m_spareNodes;
    DWORD m_rootThread = kAnyThread;
    Fiber::ptr m_rootFiber;
    Fiber::ptr m_callingFiber;
    std::vector<Thread::ptr> m_threads;
    size_t m_threadCount;
    size_t m_activeThreadCount = 0;
    std::atomic<size_t> m_idleThreadCount{0};
    bool m_stopping = true;
    size_t m_batchSize = 1;
};

// Returns the calling fiber to the scheduler it ran under when the guard was made, on every way out.
class SchedulerSwitchGuard {
public:
    SchedulerSwitchGuard() : m_scheduler(Scheduler::current()) {}
    SchedulerSwitchGuard(const SchedulerSwitchGuard&) = delete;
    SchedulerSwitchGuard& operator=(const SchedulerSwitchGuard&) = delete;
    ~SchedulerSwitchGuard() noexcept(false) {
        if (m_scheduler)
            m_scheduler->switchTo();
    }

private:
    Scheduler* m_scheduler;
};

}  // namespace Quarnel
