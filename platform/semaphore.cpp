/*
 * Counting semaphore kept as a waitable object behind a handle. A wait takes one unit through the
 * two overrides; release adds units and wakes waiters while holding the same state lock.
 */
#include "platform/semaphore.h"

#include "platform/wait.h"

namespace {

class Semaphore : public Platform::WaitableObject {
public:
    Semaphore(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}

    // Fails with ERROR_TOO_MANY_POSTS, leaving the count, when the release would pass the maximum.
    bool release(LONG units, LONG* previous) {
        std::lock_guard<std::mutex> lock(stateLock());
        // Written as a subtraction so count_ + units cannot overflow. With count 3, maximum 5 and
        // 3 units, 3 > 2 fails and the count stays 3.
        if (units > maximum_ - count_) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
        if (previous)
            *previous = count_;
        count_ += units;
        wakeWaitersLocked();
        return true;
    }

protected:
    // Signaled while any unit is left; each acquire takes exactly one.
    bool signaledLocked() const override { return count_ > 0; }
    void acquireLocked() override { --count_; }

private:
    LONG count_;
    const LONG maximum_;
};

}  // namespace

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Success is set only when a handle was made; a failed insert keeps its own error.
    HANDLE handle = Platform::insertHandle(std::make_shared<Semaphore>(initialCount, maximumCount));
    if (handle)
        SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG* previousCount) {
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto semaphore = Platform::lookupHandleAs<Semaphore>(handle);
    if (!semaphore)
        return FALSE;
    return semaphore->release(releaseCount, previousCount) ? TRUE : FALSE;
}
