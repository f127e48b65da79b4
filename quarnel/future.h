#pragma once
// A one-shot wake-up between fibers: one fiber waits until another signals, on any thread of the
// waiter's scheduler; a signal that comes first makes the wait return at once. Made with a callback, a
// future instead runs the callback on the signalling fiber at every signal and cannot be waited on.

#include <atomic>
#include <cstdint>
#include <functional>

#include "quarnel/fiber.h"

namespace Quarnel {

class Scheduler;

struct Void {};

template <class T>
class Future;

template <>
class Future<Void> {
public:
    explicit Future(std::function<void()> callback = {});
    ~Future();
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;

    // Suspends the calling fiber until signal(). One waiter per signal; std::logic_error in callback mode
    // or when another fiber already waits.
    void wait();
    // Wakes the waiter (or lets the next wait return at once), or runs the callback.
    void signal();
    // Back to the fresh state, forgetting a signal nobody waited for. Not while a fiber waits.
    void reset();

private:
    // 0 fresh, 1 signalled, 2 callback mode, else the waiting fiber's address, with bit 0 once signalled.
    static constexpr uintptr_t kFresh = 0, kSignalled = 1, kCallback = 2;
    std::atomic<uintptr_t> m_state;
    // Written by the waiter before it publishes itself; taken by the signal that wakes it.
    Scheduler* m_scheduler = nullptr;
    Fiber::ptr m_fiber;
    std::function<void()> m_callback;
};

}  // namespace Quarnel
