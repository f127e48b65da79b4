#pragma once
// The restore agent's in-flight units: a counting semaphore that can be closed. A release after close is
// ignored, and close wakes every waiter, so a completion that arrives while the agent winds down never
// touches a closed handle.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Ulvo {

class InFlightUnits {
public:
    void open(int32_t count) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_available = count;
        m_maximum = count;
        m_open = true;
    }
    void close() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_open = false;
        }
        m_changed.notify_all();
    }
    // Takes one unit; false when the units were closed (or never opened) instead.
    bool acquire() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return !m_open || m_available > 0; });
        if (!m_open) return false;
        --m_available;
        return true;
    }
    // Gives one unit back, never above the maximum; nothing once closed.
    void release() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_open || m_available >= m_maximum) return;
            ++m_available;
        }
        m_changed.notify_one();
    }
    bool isOpen() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_open;
    }
    int32_t available() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_available;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int32_t m_available = 0;
    int32_t m_maximum = 0;
    bool m_open = false;
};

}  // namespace Ulvo
