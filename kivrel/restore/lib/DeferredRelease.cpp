#include "kivrel/restore/lib/DeferredRelease.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Ulvo {
namespace {

class ReleaseThread {
public:
    ReleaseThread() : m_thread([this] { run(); }) {}
    ~ReleaseThread() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_ending = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void add(std::function<void()> release) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_releases.push_back(std::move(release));
        }
        m_wake.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_ending || !m_releases.empty(); });
            if (m_releases.empty()) return;  // ending, and everything handed over has gone
            std::function<void()> release = std::move(m_releases.front());
            m_releases.pop_front();
            lock.unlock();
            release();
            release = nullptr;  // what it captured goes here too, outside the lock
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_releases;
    bool m_ending = false;
    std::thread m_thread;  // last: starts once the members it uses exist
};

}  // namespace

void releaseElsewhere(std::function<void()> release) {
    static ReleaseThread thread;
    thread.add(std::move(release));
}

}  // namespace Ulvo
