#pragma once
// One answer that arrives by a signal on another thread (the account-service adapter's): the first value
// or failure given is kept, later ones are dropped. Held by a shared pointer that the slots capture, so a
// late signal never reaches a step that has already given up.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "demo/Interrupt.h"

namespace UlvoDemo {

// A step of the demo that cannot go on; the text says why.
struct DemoFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
class Answer {
public:
    void set(T value) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_value || m_failure) return;
        m_value = std::move(value);
        m_arrived.notify_all();
    }
    void fail(std::string why) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_value || m_failure) return;
        m_failure = std::move(why);
        m_arrived.notify_all();
    }
    // The value; DemoFailure for a failure or when nothing came within the limit, Interrupted on Ctrl-C.
    T wait(const std::string& what, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_value && !m_failure) {
            if (interrupted()) throw Interrupted();
            if (std::chrono::steady_clock::now() >= end) throw DemoFailure(what + ": no answer in time");
            m_arrived.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (m_failure) throw DemoFailure(what + ": " + *m_failure);
        return *m_value;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::optional<T> m_value;
    std::optional<std::string> m_failure;
};

}  // namespace UlvoDemo
