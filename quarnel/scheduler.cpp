/*
 * Runs the scheduler's loop on each of its threads. run() takes items from the shared run queue
 * under m_mutex and runs each on a fiber by yieldTo; when nothing can be taken, it resumes its
 * idle fiber. A thread-local pair records each thread's scheduler and the fiber running run().
 * yieldToScheduler switches back to that fiber, and resumeSchedulingFiber restarts run() on it
 * when it is not held. start() creates the workers; stop() sets m_stopping, tickles the threads
 * and joins the workers once they leave run().
 */
#include "quarnel/scheduler.h"

#include <boost/exception/diagnostic_information.hpp>

#include "platform/thread.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:scheduler");

// The thread's scheduler and scheduling fiber are read several times for every fiber that waits, so they are
// native thread-locals rather than TlsAlloc slots. Reached through an accessor the compiler may not treat as
// const (noipa), because a fiber that reads them may continue on another thread after a switch. Reading
// them never touches the last-error value.
struct ThreadScheduling {
    Scheduler* scheduler = nullptr;
    Fiber* schedulingFiber = nullptr;
};

thread_local ThreadScheduling t_scheduling;
__attribute__((noinline, noipa)) ThreadScheduling& threadScheduling() { return t_scheduling; }

}  // namespace

// With useCaller the constructing thread counts in threads but is no worker (threads 4 gives 3
// workers), and the root fiber becomes its scheduling fiber, so run() starts there on the first
// yield into the scheduler.
Scheduler::Scheduler(size_t threads, bool useCaller) : m_threadCount(threads) {
    QUARNEL_ASSERT(threads >= 1);
    if (useCaller) {
        --m_threadCount;
        threadScheduling().scheduler = this;
        m_rootFiber = std::make_shared<Fiber>([this] { run(); });
        threadScheduling().schedulingFiber = m_rootFiber.get();
        m_rootThread = GetCurrentThreadId();
    }
}

Scheduler::~Scheduler() {
    // Cleared only where it still names this scheduler, so current() never returns a destroyed one
    // on this thread.
    if (current() == this)
        threadScheduling().scheduler = nullptr;
}

Scheduler* Scheduler::current() { return threadScheduling().scheduler; }

void Scheduler::start() {
    QUARNEL_LOG_VERBOSE(g_log) << HexAddress{this} << " starting " << m_threadCount << " threads";
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_stopping starts true, so the first start, or one after stop, creates threads; a call while
    // running does nothing.
    if (!m_stopping)
        return;
    m_stopping = false;
    m_threads.resize(m_threadCount);
    for (Thread::ptr& thread : m_threads)
        thread = std::make_shared<Thread>([this] { run(); });
}

bool Scheduler::stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued or running work keeps a stopping scheduler alive; m_activeThreadCount counts threads
    // holding a batch.
    return m_stopping && m_runQueue.empty() && m_activeThreadCount == 0;
}

bool Scheduler::hasIdleThreads() { return m_idleThreadCount.load() != 0; }

// A thread of this scheduler rescans the queue before idling, so only an outside caller adding to
// an empty queue wakes a thread.
bool Scheduler::needsTickle(bool queueWasEmpty) { return queueWasEmpty && current() != this; }

void Scheduler::schedule(Fiber::ptr fiber, DWORD thread) {
    bool queueWasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queueWasEmpty = scheduleNoLock(std::move(fiber), thread);
    }
    if (needsTickle(queueWasEmpty))
        tickle();
}

void Scheduler::schedule(std::function<void()> callable, DWORD thread) {
    bool queueWasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queueWasEmpty = scheduleNoLock(std::move(callable), thread);
    }
    if (needsTickle(queueWasEmpty))
        tickle();
}

bool Scheduler::scheduleNoLock(Fiber::ptr fiber, DWORD thread) {
    const bool wasEmpty = m_runQueue.empty();
    enqueue(WorkItem{std::move(fiber), nullptr, thread});
    return wasEmpty;
}

bool Scheduler::scheduleNoLock(std::function<void()> callable, DWORD thread) {
    const bool wasEmpty = m_runQueue.empty();
    enqueue(WorkItem{nullptr, std::move(callable), thread});
    return wasEmpty;
}

void Scheduler::enqueue(WorkItem&& item) {
    if (m_spareNodes.empty()) {
        m_runQueue.push_back(std::move(item));
        return;
    }
    // The splice moves a spare node to the end without allocating; the assignment replaces its
    // emptied item.
    m_runQueue.splice(m_runQueue.end(), m_spareNodes, m_spareNodes.begin());
    m_runQueue.back() = std::move(item);
}

void Scheduler::switchTo(DWORD thread) {
    if (current() == this && (thread == kAnyThread || thread == GetCurrentThreadId()))
        return;
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " switching to thread " << thread;
    // The fiber queues itself for the target thread and then yields; run() takes it only after it
    // has switched out, and it resumes on that thread.
    schedule(Fiber::current(), thread);
    yieldToScheduler();
}

void Scheduler::yieldToScheduler() {
    Scheduler* scheduler = current();
    QUARNEL_ASSERT(scheduler);
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{scheduler} << " yielding to scheduler";
    Fiber* schedulingFiber = threadScheduling().schedulingFiber;
    const Fiber::State state = schedulingFiber->state();
    // Without a root thread the thread id needs no asking.
    if (scheduler->m_rootThread == kAnyThread || GetCurrentThreadId() != scheduler->m_rootThread ||
        (state != Fiber::INIT && state != Fiber::TERM)) {
        scheduler->resumeSchedulingFiber(false);
    } else {
        // On the root thread with the root fiber not started or already ended: the calling fiber
        // is recorded, which stop() compares against and run() clears when the root loop ends.
        scheduler->m_callingFiber = Fiber::current();
        scheduler->resumeSchedulingFiber(true);
    }
}

void Scheduler::yield() {
    current()->schedule(Fiber::current());
    yieldToScheduler();
}

void Scheduler::resumeSchedulingFiber(bool yieldToCallerOnTerminate) {
    // A plain pointer: this frame stays on the suspended fiber's stack and must not keep the scheduling
    // fiber alive.
    Fiber* schedulingFiber = threadScheduling().schedulingFiber;
    // Not held, e.g. the root fiber before its first run or after run() returned: reset so it
    // starts run() anew.
    if (schedulingFiber->state() != Fiber::HOLD)
        schedulingFiber->reset([this] { run(); });
    schedulingFiber->yieldTo(yieldToCallerOnTerminate);
}

void Scheduler::stop() {
    // Only the calling thread, with its loop not running: if the queue is empty and no thread is
    // active, marking stopping is enough.
    if (m_rootFiber && m_threadCount == 0 &&
        (m_rootFiber->state() == Fiber::TERM || m_rootFiber->state() == Fiber::INIT)) {
        QUARNEL_LOG_VERBOSE(g_log) << HexAddress{this} << " stopped";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        if (stopping())
            return;
    }
    bool exitOnThisFiber = false;
    if (m_rootThread != kAnyThread) {
        // Stopping from the calling fiber: move onto the root thread first, then drive the root
        // loop there until stopping() holds.
        if (Fiber::current() == m_callingFiber) {
            exitOnThisFiber = true;
            QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " switching to root thread to stop";
            switchTo(m_rootThread);
        }
        // With no calling fiber recorded, the root loop is not running, so this fiber drives it.
        if (!m_callingFiber)
            exitOnThisFiber = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // One tickle per worker, plus one for the root thread when there are workers or the caller is
    // outside this scheduler.
    for (size_t i = 0; i < m_threadCount; ++i)
        tickle();
    if (m_rootFiber && (m_threadCount != 0 || current() != this))
        tickle();
    if (exitOnThisFiber) {
        while (!stopping()) {
            QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " yielding to this thread to stop";
            resumeSchedulingFiber(true);
        }
    } else if (current() == this) {
        QUARNEL_LOG_VERBOSE(g_log) << HexAddress{this} << " stopped";
        return;
    }
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " waiting for other threads to stop";
    std::vector<Thread::ptr> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapped out under the lock so the joins run without it and a later start() fills an
        // empty vector.
        threads.swap(m_threads);
    }
    for (Thread::ptr& thread : threads)
        thread->join();
    QUARNEL_LOG_VERBOSE(g_log) << HexAddress{this} << " stopped";
}

void Scheduler::run() {
    threadScheduling().scheduler = this;
    const DWORD thisThread = GetCurrentThreadId();
    // The root thread's scheduling fiber was set to the root fiber in the constructor; a worker's
    // is the fiber its thread started on.
    if (thisThread != m_rootThread)
        threadScheduling().schedulingFiber = Fiber::current().get();
    Fiber::ptr idleFiber = std::make_shared<Fiber>([this] { idle(); });
    QUARNEL_LOG_VERBOSE(g_log) << HexAddress{this} << " starting thread with idle fiber "
                               << HexAddress{idleFiber.get()};
    bool idleFailed = false;
    Fiber::ptr spare;
    std::vector<WorkItem> batch;
    batch.reserve(m_batchSize);
    bool active = false;
    // Every thread that may run this loop: 3 workers and the caller give 4.
    const size_t allThreads = m_threadCount + (m_rootFiber ? 1 : 0);
    for (;;) {
        bool dontIdle = false;
        bool tickleMe = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_runQueue.begin(); it != m_runQueue.end();) {
                // With the batch full, the scan stops early once a tickle is due or all threads
                // are active, since no idle thread could take more.
                if (batch.size() == m_batchSize && (tickleMe || m_activeThreadCount == allThreads))
                    break;
                // Items pinned to another thread stay queued; that thread is woken and this one
                // rescans instead of idling.
                if (it->thread != kAnyThread && it->thread != thisThread) {
                    QUARNEL_LOG_DEBUG(g_log)
                        << HexAddress{this} << " skipping item scheduled for thread " << it->thread;
                    tickleMe = dontIdle = true;
                    ++it;
                    continue;
                }
                // Scheduled while still running: it may be taken only once it has switched out.
                if (it->fiber && it->fiber->state() == Fiber::EXEC) {
                    QUARNEL_LOG_DEBUG(g_log)
                        << HexAddress{this} << " skipping executing fiber " << HexAddress{it->fiber.get()};
                    // Rescan rather than idle: the item becomes takeable as soon as its fiber
                    // switches out.
                    dontIdle = true;
                    ++it;
                    continue;
                }
                // Full batch and one more takeable item: wake another thread for it.
                if (batch.size() == m_batchSize) {
                    tickleMe = true;
                    break;
                }
                batch.push_back(std::move(*it));
                const auto taken = it++;
                // The emptied node goes to m_spareNodes for enqueue to reuse.
                m_spareNodes.splice(m_spareNodes.begin(), m_runQueue, taken);
                if (!active) {
                    ++m_activeThreadCount;
                    active = true;
                }
            }
            // A thread is active from the scan that fills its batch until a scan that takes
            // nothing.
            if (batch.empty() && active) {
                --m_activeThreadCount;
                active = false;
            }
        }
        if (tickleMe)
            tickle();
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " got " << batch.size()
                                 << " fiber/dgs to process (max: " << m_batchSize << ", active: " << active
                                 << ")";
        if (!batch.empty()) {
            // Items of one batch run last-taken first.
            while (!batch.empty()) {
                WorkItem item = std::move(batch.back());
                batch.pop_back();
                runItem(item, spare);
            }
            continue;
        }
        if (dontIdle)
            continue;
        // A finished or failed idle fiber ends this thread's loop; the root thread drops its
        // calling-fiber record, and another thread is woken to check too.
        if (idleFailed || idleFiber->state() == Fiber::TERM) {
            QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " idle fiber terminated";
            if (thisThread == m_rootThread)
                m_callingFiber.reset();
            if (allThreads > 1)
                tickle();
            return;
        }
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " idling";
        // Counted for hasIdleThreads while the idle fiber runs.
        ++m_idleThreadCount;
        try {
            idleFiber->resume();
        } catch (...) {
            idleFailed = true;
            escaped("the idle loop");
        }
        --m_idleThreadCount;
    }
}

void Scheduler::runItem(WorkItem& item, Fiber::ptr& spare) {
    // An ended fiber is dropped: fiber items carry no callable, so the return below ends them.
    if (item.fiber && item.fiber->state() != Fiber::TERM) {
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " running " << HexAddress{item.fiber.get()};
        try {
            item.fiber->yieldTo(true);
        } catch (...) {
            escaped("a scheduled fiber");
        }
        return;
    }
    if (!item.callable)
        return;
    // One spare fiber per thread is reset for each callable instead of allocating a new one.
    if (spare)
        spare->reset(std::move(item.callable));
    else
        spare = std::make_shared<Fiber>(std::move(item.callable));
    item.callable = nullptr;
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " running " << 1;
    try {
        spare->yieldTo(true);
    } catch (...) {
        escaped("a scheduled callable");
    }
    // A fiber that ended is kept for the next callable; one that suspended belongs to whoever resumes it.
    const Fiber::State state = spare->state();
    if (state == Fiber::TERM || state == Fiber::EXCEPT)
        spare->reset(nullptr);
    else
        spare.reset();
}

void Scheduler::escaped(const char* where) {
    QUARNEL_LOG_FATAL(g_log) << HexAddress{this} << " exception escaped " << where
                             << "; stopping the scheduler: "
                             << boost::current_exception_diagnostic_information();
    {
        // Idle fibers return once stopping() holds, so every thread leaves its loop after the
        // queue drains.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // Every thread looks at stopping() again; the queued work still runs before they leave.
    for (size_t i = 0; i < m_threadCount + (m_rootFiber ? 1 : 0); ++i)
        tickle();
}

}  // namespace Quarnel
