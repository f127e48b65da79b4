/*
 * Keeps registrations in slots 1 to the in-use count, beside slot 0's wake event, and runs one
 * thread that waits on a copy of those handles. The first registration starts the thread; later
 * changes set the wake event so that it copies the slots again, and unregisterEvent waits on the
 * reconfigured event for that acknowledgement. When a slot's object is signalled the thread
 * schedules its callable or fiber and drops it unless recurring; once none are left, or the wait
 * fails, the count becomes -1 and the thread leaves the manager's list.
 */
#include "quarnel/iomanager_waitblock.h"

#include <algorithm>
#include <boost/exception/diagnostic_information.hpp>
#include <exception>

#include "platform/event.h"
#include "platform/wait.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"
#include "quarnel/thread.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:iomanager:waitblock");

}  // namespace

HANDLE IOManager::WaitBlock::createEvent() {
    // Auto-reset and unsignalled: each SetEvent wakes one wait once, and a satisfied wait clears
    // the event again.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const DWORD error = event ? ERROR_SUCCESS : GetLastError();
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " CreateEventW(): " << HexAddress{event} << " ("
                             << Win32ErrorText{error} << ")";
    if (!event)
        QUARNEL_THROW_FROM_ERROR(error, "CreateEventW");
    return event;
}

void IOManager::WaitBlock::closeEvent(HANDLE event) {
    const BOOL ok = CloseHandle(event);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " CloseHandle(" << HexAddress{event} << "): " << ok
                             << " (" << Win32ErrorText{error} << ")";
}

IOManager::WaitBlock::WaitBlock(IOManager& outer) : m_outer(outer) {
    m_handles[0] = createEvent();
    try {
        m_reconfigured = createEvent();
    } catch (...) {
        closeEvent(m_handles[0]);
        throw;
    }
}

IOManager::WaitBlock::~WaitBlock() {
    closeEvent(m_handles[0]);
    closeEvent(m_reconfigured);
}

void IOManager::WaitBlock::signal(HANDLE event) {
    if (!SetEvent(event))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "SetEvent");
}

bool IOManager::WaitBlock::registerEvent(HANDLE handle, std::function<void()> callable, bool recurring) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // kSlots - 1 in use means slots 1 to 63 are all taken.
    if (m_inUseCount == -1 || m_inUseCount == kSlots - 1)
        return false;
    const int i = ++m_inUseCount;
    m_handles[i] = handle;
    m_schedulers[i] = Scheduler::current();
    m_fibers[i] = callable ? nullptr : Fiber::current();
    m_callables[i] = std::move(callable);
    m_recurring[i] = recurring;
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " registerEvent(" << HexAddress{handle} << ", "
                             << (m_callables[i] ? 1 : 0) << ")";
    // The count was 0, so this is the first registration and no thread runs yet.
    if (m_inUseCount == 1) {
        // The thread keeps the block alive and runs detached: the Thread object goes at once.
        ptr self = shared_from_this();
        try {
            Thread([self] { self->run(); });
        } catch (...) {
            removeLocked(i);
            throw;
        }
    } else {
        // A running thread is woken so that it waits on the new handle too.
        signal(m_handles[0]);
    }
    return true;
}

size_t IOManager::WaitBlock::unregisterEvent(HANDLE handle) {
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_inUseCount == -1)
            return 0;
        // i is not advanced after a removal, because removeLocked slides the next registration
        // into slot i.
        for (int i = 1; i <= m_inUseCount;) {
            if (m_handles[i] != handle) {
                ++i;
                continue;
            }
            QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " unregisterEvent(" << HexAddress{handle}
                                     << "): 1";
            removeLocked(i);
            ++removed;
            if (m_inUseCount == 0) {
                // No registrations left: the block retires and its thread will end instead of
                // waiting.
                m_inUseCount = -1;
                break;
            }
        }
        if (!removed)
            return 0;
        // Cleared first so that an acknowledgement left from an earlier wake cannot satisfy the
        // wait below before the thread has seen this change.
        if (!ResetEvent(m_reconfigured))
            QUARNEL_THROW_FROM_ERROR(GetLastError(), "ResetEvent");
        signal(m_handles[0]);
    }
    // The wait thread acknowledges before it ever needs the manager's lock, which the caller holds.
    if (WaitForSingleObject(m_reconfigured, INFINITE) == WAIT_FAILED)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "WaitForSingleObject");
    return removed;
}

void IOManager::WaitBlock::removeLocked(int i) {
    // Shifts later entries down one, keeping slots contiguous and in order: with 3 in use,
    // removing 1 moves 2 and 3 to 1 and 2 and clears slot 3.
    for (int j = i; j < m_inUseCount; ++j) {
        m_handles[j] = m_handles[j + 1];
        m_schedulers[j] = m_schedulers[j + 1];
        m_fibers[j] = std::move(m_fibers[j + 1]);
        m_callables[j] = std::move(m_callables[j + 1]);
        m_recurring[j] = m_recurring[j + 1];
    }
    const int last = m_inUseCount--;
    m_handles[last] = nullptr;
    m_schedulers[last] = nullptr;
    m_fibers[last] = nullptr;
    m_callables[last] = nullptr;
    m_recurring[last] = false;
}

DWORD IOManager::WaitBlock::snapshotLocked(HANDLE* handles) const {
    // Slot 0 plus each registration: an in-use count of 2 copies 3 handles, and a retiring block
    // copies none, which ends the wait loop.
    const DWORD count = m_inUseCount < 0 ? 0 : static_cast<DWORD>(m_inUseCount + 1);
    std::copy(m_handles, m_handles + count, handles);
    return count;
}

void IOManager::WaitBlock::run() {
    try {
        waitLoop();
    } catch (...) {
        QUARNEL_LOG_FATAL(g_log) << HexAddress{this} << " wait thread failed; stopping the I/O manager: "
                                 << boost::current_exception_diagnostic_information();
        // A failed wait (a registered handle closed while registered, say) must not end the process: this
        // block retires without firing what it held, and the failure is handed to the manager's own loop,
        // which reports it and stops the manager in order.
        std::exception_ptr failure = std::current_exception();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Retiring refuses any further registration, and the SetEvent releases an
            // unregisterEvent caller that may be waiting.
            m_inUseCount = -1;
            SetEvent(m_reconfigured);
        }
        // Scheduled before the block leaves the list, while the manager cannot yet have stopped.
        m_outer.schedule([failure] { std::rethrow_exception(failure); });
    }
    m_outer.removeWaitBlock(shared_from_this());
}

void IOManager::WaitBlock::waitLoop() {
    HANDLE handles[kSlots];
    DWORD count;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Every registration went before the thread began: acknowledge at once; the empty copy
        // below skips the loop.
        if (m_inUseCount == -1)
            signal(m_reconfigured);
        count = snapshotLocked(handles);
    }
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " run " << count;
    while (count > 0) {
        // Not waiting for all, so the lowest signalled index is returned, which puts the wake
        // event ahead of the registrations.
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        const DWORD error = result == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
        QUARNEL_LOG_LEVEL(g_log, result == WAIT_FAILED ? ERROR : DEBUG)
            << HexAddress{this} << " WaitForMultipleObjects(" << count << ", " << HexAddress{handles}
            << "): " << result << " (" << Win32ErrorText{error} << ")";
        if (result == WAIT_FAILED)
            QUARNEL_THROW_FROM_ERROR(error, "WaitForMultipleObjects");
        QUARNEL_ASSERT(result < WAIT_OBJECT_0 + count);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (result == WAIT_OBJECT_0) {
            // Acknowledged under the same lock as the new copy, so no other change can come
            // between them.
            signal(m_reconfigured);
            if (m_inUseCount == -1)
                break;
            count = snapshotLocked(handles);
            QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " reconfigure " << count;
            continue;
        }
        if (m_inUseCount == -1) {
            signal(m_reconfigured);
            break;
        }
        // The registrations may have changed since the copy: look the handle up again.
        const HANDLE signalled = handles[result - WAIT_OBJECT_0];
        int i = 1;
        while (i <= m_inUseCount && m_handles[i] != signalled)
            ++i;
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " Event " << HexAddress{signalled} << " "
                                 << (i <= m_inUseCount);
        if (i > m_inUseCount)
            continue;  // unregistered meanwhile
        // The callable is scheduled as a copy, so a recurring registration keeps it.
        if (m_callables[i])
            m_schedulers[i]->schedule(m_callables[i]);
        else
            m_schedulers[i]->schedule(m_fibers[i]);
        // A recurring registration stays in place, and its handle stays in the copy being waited
        // on.
        if (m_recurring[i])
            continue;
        removeLocked(i);
        if (m_inUseCount == 0) {
            m_inUseCount = -1;
            signal(m_reconfigured);
            break;
        }
        // The removed handle must leave the copy, or the next wait would still watch it.
        count = snapshotLocked(handles);
    }
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " done";
}

}  // namespace Quarnel
