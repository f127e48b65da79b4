/*
 * Waits on objects. If nothing is ready, each call puts one Waiter, with its own condition
 * variable, on every object it waits for, then sleeps under the shared state lock. An object that
 * becomes signalled calls wakeWaitersLocked. The woken call then checks all its objects again
 * itself, so a spurious or stale wake-up only costs another look. Handles are resolved into shared
 * pointers before the wait, which holds the objects for its whole length.
 */
#include "platform/wait.h"

#include <algorithm>
#include <chrono>

namespace Platform {

struct Waiter {
    std::condition_variable wake;
};

std::mutex& WaitableObject::stateLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: threads may still signal at exit
    return *lock;
}

void WaitableObject::wakeWaitersLocked() {
    // Each waiter has its own condition variable, so notify_one wakes that one waiting call.
    for (Waiter* waiter : waiters_)
        waiter->wake.notify_one();
}

DWORD waitForObjects(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll,
                     DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    Waiter waiter;
    bool registered = false;
    std::unique_lock<std::mutex> lock(WaitableObject::stateLock());
    // The Waiter lives on this stack frame, so every return must take its address out of the
    // objects' lists before leaving.
    auto unregister = [&] {
        if (!registered)
            return;
        for (const auto& object : objects) {
            auto& list = object->waiters_;
            list.erase(std::find(list.begin(), list.end(), &waiter));
        }
    };
    for (;;) {
        if (waitAll) {
            if (std::all_of(objects.begin(), objects.end(),
                            [](const auto& object) { return object->signaledLocked(); })) {
                for (const auto& object : objects)
                    object->acquireLocked();
                unregister();
                return WAIT_OBJECT_0;
            }
        } else {
            // Objects are checked in order, so when several are signalled the lowest index is
            // taken and returned.
            for (size_t i = 0; i < objects.size(); ++i) {
                if (objects[i]->signaledLocked()) {
                    objects[i]->acquireLocked();
                    unregister();
                    return WAIT_OBJECT_0 + static_cast<DWORD>(i);
                }
            }
        }
        // A zero time-out only polls and never registers.
        if (milliseconds == 0)
            break;
        // Registration happens only once, the first time nothing is ready.
        if (!registered) {
            for (const auto& object : objects)
                object->waiters_.push_back(&waiter);
            registered = true;
        }
        if (milliseconds == INFINITE)
            waiter.wake.wait(lock);
        else if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            // One last look: a signal may have come with the time-out.
            milliseconds = 0;
        }
    }
    unregister();
    return WAIT_TIMEOUT;
}

}  // namespace Platform

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Platform::WaitableObject>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = Platform::lookupHandleAs<Platform::WaitableObject>(handles[i]);
        if (!object)
            return WAIT_FAILED;  // ERROR_INVALID_HANDLE
        // Waiting for all of one object twice could never be satisfied in one step.
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    return Platform::waitForObjects(objects, waitAll != FALSE, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}
