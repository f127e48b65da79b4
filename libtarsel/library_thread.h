#pragma once
// A thread of the library that can be asked to stop. Work running on it polls `ShouldThreadStop` and
// sleeps through `interruptibleSleep`, so that a stop request cuts a wait short.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Tarsel {

class LibraryThread {
public:
    LibraryThread() = default;
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;
    // Asks the thread to stop and waits for it.
    ~LibraryThread();

    // Runs the function on a new thread; one start per object.
    void start(std::function<void()> function);
    // Any thread may ask; the work sees it at its next test or wait.
    void requestStop();
    void join();

    bool stopRequested() const;
    // Waits up to `milliseconds` for a stop request; true when one came.
    bool waitForStop(unsigned milliseconds) const;

    // The library thread the caller runs on, or null.
    static LibraryThread* current();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace Tarsel
