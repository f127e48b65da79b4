#pragma once
// A scheduler whose idle threads wait on a condition variable; tickles are counted for the tests of when
// the scheduler wakes threads.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "quarnel/scheduler.h"

namespace QuarnelTest {

class TestScheduler : public Quarnel::Scheduler {
public:
    explicit TestScheduler(size_t threads, bool useCaller = false, bool startNow = true)
        : Scheduler(threads, useCaller) {
        if (startNow)
            start();
    }
    ~TestScheduler() override { stop(); }

    std::atomic<int> tickles{0};

    using Scheduler::stopping;

protected:
    void idle() override {
        while (!stopping()) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_pending > 0; });
                --m_pending;
            }
            Quarnel::Fiber::yield();
        }
    }

    void tickle() override {
        ++tickles;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_pending;
        }
        m_wake.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_pending = 0;
};

}  // namespace QuarnelTest
