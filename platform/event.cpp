#include "platform/event.h"

#include "platform/wait.h"

namespace {

class Event : public Platform::WaitableObject {
public:
    Event(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}

    void set() {
        std::lock_guard<std::mutex> lock(stateLock());
        signaled_ = true;
        wakeWaitersLocked();
    }

    void reset() {
        std::lock_guard<std::mutex> lock(stateLock());
        signaled_ = false;
    }

protected:
    bool signaledLocked() const override { return signaled_; }

    void acquireLocked() override {
        if (!manualReset_)
            signaled_ = false;
    }

private:
    const bool manualReset_;
    bool signaled_;
};

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = Platform::insertHandle(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
    if (handle)
        SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetEvent(HANDLE handle) {
    auto event = Platform::lookupHandleAs<Event>(handle);
    if (!event)
        return FALSE;
    event->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto event = Platform::lookupHandleAs<Event>(handle);
    if (!event)
        return FALSE;
    event->reset();
    return TRUE;
}
