#pragma once
// An operating-system thread running one function, with its 32-bit id; join waits for it to end.

#include <functional>
#include <memory>

#include "platform/types.h"

namespace Quarnel {

class Thread {
public:
    typedef std::shared_ptr<Thread> ptr;

    // Starts the thread at once. The name is not used.
    explicit Thread(std::function<void()> function, const char* name = nullptr);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Closes the handle when it is still open; does not wait.
    ~Thread();

    // Waits until the thread has ended and closes its handle; throws once the handle is closed.
    void join();

    DWORD tid() const { return m_tid; }

private:
    DWORD m_tid = 0;
    HANDLE m_handle = nullptr;
};

}  // namespace Quarnel
