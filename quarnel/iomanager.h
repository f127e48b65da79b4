#pragma once
// The I/O manager: a fiber scheduler whose threads, when idle, wait on one I/O completion port, and a
// timer manager whose timers run from that same wait.
//
// A fiber that starts an overlapped operation arms an AsyncEvent (registerEvent), issues the call with the
// event's OVERLAPPED and yields; when the completion arrives, an idle thread of the manager puts the fiber
// back on the scheduler that issued the call. Kernel objects that cannot complete through a port (events)
// are waited for by wait blocks: extra threads that wait on up to 63 handles each and schedule a callable
// or the waiting fiber when one is signalled.
//
// The manager starts with its constructor and stops in its destructor, which waits until every timer has
// fired or been cancelled, every armed event has completed or been disarmed, and every handle
// registration has fired or been unregistered.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/overlapped.h"
#include "quarnel/fiber.h"
#include "quarnel/scheduler.h"
#include "quarnel/timer.h"

namespace Quarnel {

// The record of one overlapped operation: the OVERLAPPED handed to the call (first, so that its address is
// the event's), and, while armed, the scheduler, thread and fiber to resume. Owned by the stream or socket
// direction it serves and never moved while an operation is outstanding.
struct AsyncEvent {
    AsyncEvent();
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    OVERLAPPED overlapped;  // Internal: the completion's NTSTATUS; InternalHigh: the bytes transferred
    Scheduler* scheduler = nullptr;
    DWORD thread = kAnyThread;
    Fiber::ptr fiber;
};

class IOManager : public Scheduler, public TimerManager {
public:
    // threads counts every thread that runs the manager; with useCaller the constructing thread is one.
    explicit IOManager(size_t threads = 1, bool useCaller = false);
    ~IOManager() override;

    // Associates a file or socket handle with the port (once, before its first overlapped call).
    void registerFile(HANDLE handle);
    // Arms the event for the calling fiber, right before the overlapped call.
    void registerEvent(AsyncEvent* event);
    // Disarms an event whose call will bring no completion (it failed at once, or completed at once while
    // the handle skips the port on success).
    void unregisterEvent(AsyncEvent* event);
    // Cancels the operation of that event on that handle; it still completes through the port, with
    // ERROR_OPERATION_ABORTED. Nothing to cancel is no error.
    void cancelEvent(HANDLE handle, AsyncEvent* event);

    // When the kernel object is signalled, schedules the callable on the scheduler current now, or, when the
    // callable is empty, the calling fiber (which then yields). One-shot unless recurring, in which case
    // the callable (required) is scheduled each time the object is signalled until the handle is
    // unregistered. The handle must stay open until then.
    void registerEvent(HANDLE handle, std::function<void()> callable, bool recurring = false);
    // Removes every registration of the handle and returns how many there were; afterwards no wait thread
    // waits on it and none of them will be scheduled.
    size_t unregisterEvent(HANDLE handle);

    // Armed events whose completion has neither come nor been disarmed; the manager stops only at 0.
    size_t pendingEvents() const { return m_pendingEventCount.load(); }

protected:
    bool stopping() override;
    void idle() override;
    void tickle() override;
    void onTimerInsertedAtFront() override { tickle(); }

private:
    class WaitBlock;

    void scheduleExpiredTimers(std::vector<std::function<void()>>& expired);
    // A wait thread ended (normally or after a failure): it leaves the list and the idle threads look at
    // stopping() again.
    void removeWaitBlock(const std::shared_ptr<WaitBlock>& block);

    HANDLE m_completionPort = nullptr;
    std::atomic<size_t> m_pendingEventCount{0};
    std::mutex m_waitBlockMutex;
    std::list<std::shared_ptr<WaitBlock>> m_waitBlocks;
};

// The port wait's time-out in milliseconds when the next timer is due in `us` microseconds (~0: none):
// INFINITE without a timer, else the whole milliseconds plus one, so that the wait never ends before the
// timer is due; a timer further off than the longest finite wait gets that wait.
DWORD completionWaitTimeout(unsigned long long us);

}  // namespace Quarnel
