#include "kivrel/restore/lib/Thread.h"

#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace Ulvo {

Thread::~Thread() {
    if (m_thread != nullptr) CloseHandle(m_thread);
}

void Thread::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return;
    m_running = true;
    // Only join() reads the handle, and it waits on the newest thread; an older one has been told to end.
    if (m_thread != nullptr) CloseHandle(m_thread);
    m_thread = CreateThread(nullptr, 0, &Thread::threadProcedure, this, 0, &m_threadId);
}

void Thread::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
}

void Thread::join() {
    HANDLE thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        thread = m_thread;
    }
    WaitForSingleObject(thread, INFINITE);
}

// Returning from the procedure ends the thread with the body's result as its exit code.
DWORD Thread::threadProcedure(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    DWORD result = thread->run();
    // Whether told to or not, the body has finished: a later start() makes a new thread.
    thread->stop();
    return result;
}

}  // namespace Ulvo
