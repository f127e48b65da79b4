#include "platform/process_handle.h"

#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "platform/process.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace Platform {
namespace {

class ChildProcess : public WaitableObject {
public:
    // An unknown status (the child could not be reaped) gives an exit code of 0xFFFFFFFF.
    void ended(bool reaped, int status) {
        std::lock_guard<std::mutex> lock(stateLock());
        exitCode_ = !reaped                ? DWORD(-1)
                    : WIFEXITED(status)   ? DWORD(WEXITSTATUS(status))
                    : WIFSIGNALED(status) ? DWORD(128 + WTERMSIG(status))
                                          : DWORD(-1);
        finished_ = true;
        wakeWaitersLocked();
    }

    DWORD exitCode() {
        std::lock_guard<std::mutex> lock(stateLock());
        return finished_ ? exitCode_ : STILL_ACTIVE;
    }

protected:
    bool signaledLocked() const override { return finished_; }

private:
    DWORD exitCode_ = 0;
    bool finished_ = false;
};

}  // namespace

HANDLE watchChildProcess(pid_t pid, bool withHandle) {
    auto child = std::make_shared<ChildProcess>();
    HANDLE handle = withHandle ? insertHandle(child) : nullptr;
    // The reaper keeps the object, so a handle closed before the end changes nothing for the child.
    std::thread([pid, child] {
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        child->ended(reaped == pid, status);
    }).detach();
    return handle;
}

}  // namespace Platform

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process == GetCurrentProcess()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto child = Platform::lookupHandleAs<Platform::ChildProcess>(process);
    if (!child)
        return FALSE;
    *exitCode = child->exitCode();
    return TRUE;
}
