#pragma once
// One wait thread of an I/O manager: waits for up to 63 kernel objects at once (slot 0 is the block's own
// wake event) and schedules each registration's callable or fiber when its object is signalled.
//
// The block's thread starts with its first registration and ends as soon as it has none, and a block
// whose thread ends (retiring, in-use count -1) takes nothing again. Lock order: the manager's wait-block
// lock, then a block's lock; the wait thread never holds its block's lock while it takes the manager's.

#include <functional>
#include <memory>
#include <mutex>

#include "quarnel/iomanager.h"

namespace Quarnel {

class IOManager::WaitBlock : public std::enable_shared_from_this<WaitBlock> {
public:
    typedef std::shared_ptr<WaitBlock> ptr;

    explicit WaitBlock(IOManager& outer);
    WaitBlock(const WaitBlock&) = delete;
    WaitBlock& operator=(const WaitBlock&) = delete;
    ~WaitBlock();

    // False when the block is full or retiring.
    bool registerEvent(HANDLE handle, std::function<void()> callable, bool recurring);
    // Returns how many registrations of the handle it removed, once the wait thread has taken the new set
    // of handles (or is leaving).
    size_t unregisterEvent(HANDLE handle);

private:
    static constexpr int kSlots = 64;

    HANDLE createEvent();
    void closeEvent(HANDLE event);
    void run();
    void waitLoop();
    // Copies the handles the thread waits for; with the lock held.
    DWORD snapshotLocked(HANDLE* handles) const;
    // Drops registration i (1 to in-use count); with the lock held.
    void removeLocked(int i);
    void signal(HANDLE event);

    std::mutex m_mutex;
    IOManager& m_outer;
    HANDLE m_reconfigured = nullptr;
    HANDLE m_handles[kSlots] = {};
    Scheduler* m_schedulers[kSlots] = {};
    Fiber::ptr m_fibers[kSlots];
    std::function<void()> m_callables[kSlots];
    bool m_recurring[kSlots] = {};
    int m_inUseCount = 0;
};

}  // namespace Quarnel
