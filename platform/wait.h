#pragma once
// Waits on kernel objects: WaitForSingleObject and WaitForMultipleObjects over every object that derives
// from WaitableObject (events, semaphores, threads).

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/handle.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace Platform {

struct Waiter;

// A kernel object that can be waited for. All their signal states share one process-wide lock, so that a
// wait for all of several objects sees and takes them in one step; it is held only for short state changes.
class WaitableObject : public KernelObject {
public:
    static std::mutex& stateLock();

protected:
    // Whether a wait would be satisfied now; called with stateLock held.
    virtual bool signaledLocked() const = 0;
    // What a satisfied wait takes from the object (an auto-reset event resets, a semaphore counts down);
    // called with stateLock held.
    virtual void acquireLocked() {}
    // Wakes the threads waiting on this object so that they look at it again; called with stateLock held
    // after the object became signalled.
    void wakeWaitersLocked();

private:
    friend DWORD waitForObjects(const std::vector<std::shared_ptr<WaitableObject>>&, bool, DWORD);
    std::vector<Waiter*> waiters_;
};

// The wait itself, over objects already looked up: returns what WaitForMultipleObjects returns.
DWORD waitForObjects(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll,
                     DWORD milliseconds);

}  // namespace Platform

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
