/*
 * Runs a function on its own std::thread and lets other threads ask it to stop. A thread-local
 * pointer, set inside the new thread, lets current() find the object from the work it runs.
 */
#include "libtarsel/library_thread.h"

#include <chrono>

namespace Tarsel {
namespace {
thread_local LibraryThread* t_current = nullptr;
}

LibraryThread::~LibraryThread() {
    requestStop();
    join();
}

void LibraryThread::start(std::function<void()> function) {
    m_thread = std::thread([this, function = std::move(function)] {
        t_current = this;
        function();
        t_current = nullptr;
    });
}

void LibraryThread::requestStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
}

void LibraryThread::join() {
    // A thread joining itself, as when the work destroys its own object, is skipped, because
    // std::thread cannot join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

bool LibraryThread::stopRequested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

bool LibraryThread::waitForStop(unsigned milliseconds) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stop; });
}

LibraryThread* LibraryThread::current() {
    return t_current;
}

}  // namespace Tarsel
