#pragma once
// The application's own long-running threads (the restore agent, the history search). A subclass supplies
// the body; the owner starts it, tells it to finish with stop() and waits with join() before releasing
// the object (the destructor neither stops nor joins).

#include <atomic>
#include <mutex>

#include "platform/types.h"

namespace Ulvo {

class Thread {
public:
    Thread() = default;
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the thread unless the running flag is already set; does not wait for the body to begin.
    // If the thread cannot be created the flag stays set and join() returns at once.
    virtual void start();
    // Clears the running flag; neither wakes nor waits for the body, which sees it at its next test.
    virtual void stop();
    // Waits without a time-out until the thread has ended. Never from the object's own thread.
    virtual void join();

protected:
    // The body, on the new thread; normally loops while running() is true. Returns the exit code.
    virtual DWORD run() = 0;

    // Read by the body once per pass; atomic, since start() and stop() set it from other threads.
    bool running() const { return m_running.load(); }

private:
    static DWORD threadProcedure(void* self);

    std::mutex m_mutex;  // serialises start() and stop(), and guards the handle
    std::atomic<bool> m_running{false};
    HANDLE m_thread = nullptr;  // of the last thread start() created
    DWORD m_threadId = 0;
};

}  // namespace Ulvo
