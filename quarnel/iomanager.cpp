/*
 * Drives fibers from one I/O completion port. Handles are tied to the port by registerFile, and a
 * fiber arms an AsyncEvent before each overlapped call and disarms it when no completion will
 * come. Idle scheduler threads wait on the port with a time-out set by the next timer. They run
 * expired timers and reschedule each completed operation's fiber on the scheduler that armed it,
 * while tickle posts a marker packet to break the wait. Kernel objects that cannot complete
 * through a port go to wait blocks, and stopping() holds off until timers, armed events and wait
 * blocks are all gone.
 */
#include "quarnel/iomanager.h"

#include <cstring>
#include <type_traits>

#include "platform/completion_port.h"
#include "platform/thread.h"
#include "quarnel/exception.h"
#include "quarnel/iomanager_waitblock.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"
// CancelIoEx and GetQueuedCompletionStatusEx are reached through the run-time bound pointers.
#include "quarnel/runtime_linking.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:iomanager");

// The completion key of tickle packets; registerFile ties every handle with key 0, so no real
// completion carries it.
constexpr ULONG_PTR kTickleKey = ~ULONG_PTR(0);
constexpr ULONG kBatch = 64;

// A completion's OVERLAPPED address is its event's address.
static_assert(std::is_standard_layout<AsyncEvent>::value, "AsyncEvent must begin with its OVERLAPPED");

// Sound only for OVERLAPPEDs that came from an AsyncEvent, since the pointer is reinterpreted as
// the event.
AsyncEvent* eventOf(LPOVERLAPPED overlapped) { return reinterpret_cast<AsyncEvent*>(overlapped); }

}  // namespace

AsyncEvent::AsyncEvent() { std::memset(&overlapped, 0, sizeof overlapped); }

DWORD completionWaitTimeout(unsigned long long us) {
    if (us == ~0ull)
        return INFINITE;
    // For example 1500 us gives 1 + 1 = 2 ms, and 0 us gives 1 ms.
    const unsigned long long ms = us / 1000 + 1;
    // Truncated to 32 bits, a far timer could read as INFINITE and never wake the wait.
    return ms < INFINITE ? static_cast<DWORD>(ms) : INFINITE - 1;
}

IOManager::IOManager(size_t threads, bool useCaller) : Scheduler(threads, useCaller) {
    // A port with no file handle yet; concurrency 0 lets as many threads run at once as there are
    // processors.
    m_completionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    const DWORD error = m_completionPort ? ERROR_SUCCESS : GetLastError();
    QUARNEL_LOG_LEVEL(g_log, m_completionPort ? VERBOSE : ERROR)
        << HexAddress{this} << " CreateIoCompletionPort(): " << HexAddress{m_completionPort} << " ("
        << Win32ErrorText{error} << ")";
    if (!m_completionPort)
        QUARNEL_THROW_FROM_ERROR(error, "CreateIoCompletionPort");
    try {
        start();
    } catch (...) {
        // A throwing constructor gets no destructor call, so the port is closed here before the
        // exception goes on.
        CloseHandle(m_completionPort);
        throw;
    }
}

IOManager::~IOManager() {
    // The scheduler is stopped before the port it waits on is closed.
    stop();
    CloseHandle(m_completionPort);
}

void IOManager::registerFile(HANDLE handle) {
    // On success the call returns the existing port itself; any other result, a null one included,
    // is a failure.
    HANDLE port = CreateIoCompletionPort(handle, m_completionPort, 0, 0);
    const DWORD error = port == m_completionPort ? ERROR_SUCCESS : GetLastError();
    QUARNEL_LOG_LEVEL(g_log, port == m_completionPort ? DEBUG : ERROR)
        << HexAddress{this} << " CreateIoCompletionPort(" << HexAddress{handle} << ", "
        << HexAddress{m_completionPort} << "): " << HexAddress{port} << " (" << Win32ErrorText{error} << ")";
    if (port != m_completionPort)
        QUARNEL_THROW_FROM_ERROR(error, "CreateIoCompletionPort");
}

void IOManager::registerEvent(AsyncEvent* event) {
    // These are what idle reads back on completion to find the fiber and the scheduler to resume
    // it on.
    event->scheduler = Scheduler::current();
    event->thread = GetCurrentThreadId();
    event->fiber = Fiber::current();
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " registerEvent(" << HexAddress{event} << ")";
    // Counted until idle sees its completion or unregisterEvent disarms it.
    m_pendingEventCount.fetch_add(1);
}

void IOManager::unregisterEvent(AsyncEvent* event) {
    event->thread = kAnyThread;
    event->scheduler = nullptr;
    event->fiber.reset();
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " unregisterEvent(" << HexAddress{event} << ")";
    // The last outstanding event gone from outside the port: a stopping manager's idle threads wait on
    // the port for nothing more and must look at stopping() again.
    if (m_pendingEventCount.fetch_sub(1) == 1) tickle();
}

void IOManager::cancelEvent(HANDLE handle, AsyncEvent* event) {
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " cancelEvent(" << HexAddress{handle} << ", "
                             << HexAddress{event} << ")";
    // Nonzero: the operation was found and asked to stop.
    if (CancelIoEx(handle, &event->overlapped))
        return;
    const DWORD error = GetLastError();
    // It completed already, or was never issued, or its handle is closed (a time-out that fired as the
    // operation ended and its owner went).
    if (error == ERROR_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_HANDLE)
        return;
    if (error != ERROR_CALL_NOT_IMPLEMENTED)
        QUARNEL_THROW_FROM_ERROR(error, "CancelIoEx");
    // Without CancelIoEx only the issuing thread can cancel, and it cancels all it issued on the handle.
    const DWORD thread = event->thread;
    Scheduler* scheduler = event->scheduler;
    // kAnyThread marks an event already disarmed or completed, so nothing is left to cancel.
    if (thread == kAnyThread)
        return;
    if (thread != GetCurrentThreadId()) {
        SchedulerSwitchGuard guard;
        // switchTo moves this fiber onto the issuing thread of the scheduler that armed the event,
        // so CancelIo runs there.
        scheduler->switchTo(thread);
        if (!CancelIo(handle))
            QUARNEL_THROW_FROM_ERROR(GetLastError(), "CancelIo");
        return;
    }
    if (!CancelIo(handle))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "CancelIo");
}

void IOManager::registerEvent(HANDLE handle, std::function<void()> callable, bool recurring) {
    QUARNEL_ASSERT(Scheduler::current());
    // Scheduling one fiber again and again would resume it while it runs.
    QUARNEL_ASSERT(callable || !recurring);
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " registerEvent(" << HexAddress{handle} << ", "
                             << (callable ? 1 : 0) << ")";
    std::lock_guard<std::mutex> lock(m_waitBlockMutex);
    // Each block gets a copy of the callable, so a refusal leaves it whole for the next block;
    // only a new block gets it moved.
    for (const std::shared_ptr<WaitBlock>& block : m_waitBlocks) {
        if (block->registerEvent(handle, callable, recurring))
            return;
    }
    auto block = std::make_shared<WaitBlock>(*this);
    // Listed before its first registration starts its thread, so stopping() already sees the
    // block.
    m_waitBlocks.push_back(block);
    block->registerEvent(handle, std::move(callable), recurring);
}

size_t IOManager::unregisterEvent(HANDLE handle) {
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(m_waitBlockMutex);
        for (const std::shared_ptr<WaitBlock>& block : m_waitBlocks)
            removed += block->unregisterEvent(handle);
    }
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " unregisterEvent(" << HexAddress{handle}
                             << "): " << removed;
    return removed;
}

void IOManager::removeWaitBlock(const std::shared_ptr<WaitBlock>& block) {
    std::lock_guard<std::mutex> lock(m_waitBlockMutex);
    m_waitBlocks.remove(block);
    // Posted while the lock is still held, so an idle thread that wakes for it finds the block
    // already gone.
    tickle();
}

bool IOManager::stopping() {
    // Needs no timer left, no armed event, the scheduler's own stop condition and no wait block,
    // tested cheapest first.
    if (nextTimer() != ~0ull || m_pendingEventCount.load() != 0 || !Scheduler::stopping())
        return false;
    std::lock_guard<std::mutex> lock(m_waitBlockMutex);
    return m_waitBlocks.empty();
}

void IOManager::tickle() {
    // A packet with key ~0, no bytes and no OVERLAPPED; idle recognises it by its key alone.
    const BOOL ok = PostQueuedCompletionStatus(m_completionPort, 0, kTickleKey, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    QUARNEL_LOG_LEVEL(g_log, ok ? DEBUG : ERROR)
        << HexAddress{this} << " PostQueuedCompletionStatus(" << HexAddress{m_completionPort}
        << ", 0, ~0, NULL): " << ok << " (" << Win32ErrorText{error} << ")";
    if (!ok)
        QUARNEL_THROW_FROM_ERROR(error, "PostQueuedCompletionStatus");
}

void IOManager::scheduleExpiredTimers(std::vector<std::function<void()>>& expired) {
    if (!expired.empty())
        schedule(expired.begin(), expired.end());
}

void IOManager::idle() {
    OVERLAPPED_ENTRY entries[kBatch];
    for (;;) {
        const unsigned long long next = nextTimer();
        // The cheap tests first: the scheduler's takes its lock.
        if (next == ~0ull && m_pendingEventCount.load() == 0 && Scheduler::stopping()) {
            std::lock_guard<std::mutex> lock(m_waitBlockMutex);
            if (m_waitBlocks.empty())
                return;
        }
        const DWORD timeout = completionWaitTimeout(next);
        ULONG count = 0;
        const BOOL ok = GetQueuedCompletionStatusEx(m_completionPort, entries, kBatch, &count, timeout, FALSE);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " GetQueuedCompletionStatusEx("
                                 << HexAddress{m_completionPort} << ", " << timeout << "): " << ok << ", ("
                                 << count << ") (" << Win32ErrorText{error} << ")";
        if (ok || error == ERROR_SUCCESS) {
            // Timers first, so their callables run before the fibers of this batch's completions.
            std::vector<std::function<void()>> expired = processTimers();
            scheduleExpiredTimers(expired);
            size_t completions = 0;
            for (ULONG i = 0; i < count; ++i) {
                // Tickles only end the wait; they belong to no event and are not counted.
                if (entries[i].lpCompletionKey == kTickleKey) {
                    QUARNEL_LOG_VERBOSE(g_log) << HexAddress{this} << " received tickle";
                    continue;
                }
                QUARNEL_LOG_TRACE(g_log)
                    << HexAddress{this} << " OVERLAPPED_ENTRY {" << entries[i].lpCompletionKey << ", "
                    << HexAddress{entries[i].lpOverlapped} << ", " << entries[i].lpOverlapped->Internal
                    << ", " << entries[i].dwNumberOfBytesTransferred << "}";
                AsyncEvent* event = eventOf(entries[i].lpOverlapped);
                Scheduler* scheduler = event->scheduler;
                // The fiber is moved out and the event cleared before anything is scheduled, so
                // the event reads as unarmed and can be armed again as soon as the fiber runs.
                Fiber::ptr fiber = std::move(event->fiber);
                event->thread = kAnyThread;
                event->scheduler = nullptr;
                if (!fiber) {
                    // Disarmed already: its count went with it, and there is no one to resume.
                    QUARNEL_LOG_ERROR(g_log) << HexAddress{this} << " completion of a disarmed event "
                                             << HexAddress{event};
                    continue;
                }
                // Counted even when it cannot be resumed below, since the event was armed and its
                // count must be released.
                ++completions;
                if (!scheduler) {
                    // Armed outside any scheduler: no scheduler can resume the fiber that armed it.
                    QUARNEL_LOG_ERROR(g_log) << HexAddress{this} << " completion of an event armed outside a "
                                             << "scheduler " << HexAddress{event};
                    continue;
                }
                scheduler->schedule(std::move(fiber));
            }
            // Subtracted once per batch; disarmed events are left out, as unregisterEvent already
            // subtracted them.
            if (completions)
                m_pendingEventCount.fetch_sub(completions);
        } else if (error == WAIT_TIMEOUT) {
            // The wait fails with WAIT_TIMEOUT when the time-out passed with nothing dequeued.
            std::vector<std::function<void()>> expired = processTimers();
            // Nothing to run: wait again without yielding.
            if (expired.empty())
                continue;
            scheduleExpiredTimers(expired);
        } else {
            QUARNEL_THROW_FROM_ERROR(error, "GetQueuedCompletionStatusEx");
        }
        try {
            // Lets the scheduler run what was just scheduled before this thread waits again.
            Fiber::yield();
        } catch (const OperationAbortedException&) {
            return;  // the idle fiber is being torn down
        }
    }
}

}  // namespace Quarnel
