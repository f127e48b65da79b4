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

    void waitUntilIdle() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_idle.wait(lock, [this] { return m_releases.empty() && !m_running; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_ending || !m_releases.empty(); });
            if (m_releases.empty()) return;  // ending, and everything handed over has gone
            std::function<void()> release = std::move(m_releases.front());
            m_releases.pop_front();
            m_running = true;
            lock.unlock();
            release();
            release = nullptr;  // what it captured goes here too, outside the lock
            lock.lock();
            m_running = false;
            if (m_releases.empty()) m_idle.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    bool m_running = false;
    std::deque<std::function<void()>> m_releases;
    bool m_ending = false;
    std::thread m_thread;  // last: starts once the members it uses exist
};

ReleaseThread& releaseThread() {
    static ReleaseThread thread;
    return thread;
}

}  // namespace

void releaseElsewhere(std::function<void()> release) { releaseThread().add(std::move(release)); }

void waitForReleases() { releaseThread().waitUntilIdle(); }

}  // namespace Ulvo
