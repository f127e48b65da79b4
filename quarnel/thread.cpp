/*
 * Starts a native thread through the C runtime's _beginthreadex and hands it the function on the
 * heap. The thread procedure moves the function out, frees the heap copy, then runs it. join waits
 * on the handle and closes it, and the destructor closes a handle that join left open.
 */
#include "quarnel/thread.h"

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "quarnel/exception.h"

namespace Quarnel {

namespace {

// Catches nothing: a function that lets an exception escape ends the process, as any thread would.
unsigned threadProcedure(void* argument) {
    std::function<void()> function(std::move(*static_cast<std::function<void()>*>(argument)));
    delete static_cast<std::function<void()>*>(argument);
    function();
    return 0;
}

}  // namespace

Thread::Thread(std::function<void()> function, const char*) {
    // Heap-allocated because the new thread may run after this constructor returns;
    // threadProcedure takes ownership, or this constructor frees it again when creation fails.
    auto* copy = new std::function<void()>(std::move(function));
    unsigned tid = 0;
    m_handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &threadProcedure, copy, 0, &tid));
    if (!m_handle) {
        const DWORD error = GetLastError();
        delete copy;
        QUARNEL_THROW_FROM_ERROR(error, "CreateThread");
    }
    m_tid = tid;
}

Thread::~Thread() {
    if (m_handle)
        CloseHandle(m_handle);
}

void Thread::join() {
    if (WaitForSingleObject(m_handle, INFINITE) == WAIT_FAILED)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "WaitForSingleObject");
    CloseHandle(m_handle);
    m_handle = nullptr;
}

}  // namespace Quarnel
