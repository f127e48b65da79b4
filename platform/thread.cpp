#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "platform/wait.h"

namespace {

thread_local DWORD t_threadId = 0;

// Out of line: a fiber that moved to another thread must not read a thread-local address computed before.
__attribute__((noinline, noipa)) DWORD& threadIdSlot() { return t_threadId; }

class Thread : public Platform::WaitableObject {
public:
    Thread(ThreadProcedure procedure, void* argument) : procedure_(procedure), argument_(argument) {}

    // The new thread's body; `self` keeps the object alive until the procedure has returned.
    static void* main(void* context) {
        std::shared_ptr<Thread> self(std::move(*static_cast<std::shared_ptr<Thread>*>(context)));
        delete static_cast<std::shared_ptr<Thread>*>(context);
        {
            std::lock_guard<std::mutex> lock(stateLock());
            self->id_ = GetCurrentThreadId();
            self->started_.notify_all();
        }
        DWORD code = self->procedure_(self->argument_);
        std::lock_guard<std::mutex> lock(stateLock());
        self->exitCode_ = code;
        self->finished_ = true;
        self->wakeWaitersLocked();
        return nullptr;
    }

    DWORD waitForId() {
        std::unique_lock<std::mutex> lock(stateLock());
        started_.wait(lock, [this] { return id_ != 0; });
        return id_;
    }

    DWORD exitCode() {
        std::lock_guard<std::mutex> lock(stateLock());
        return finished_ ? exitCode_ : STILL_ACTIVE;
    }

protected:
    bool signaledLocked() const override { return finished_; }

private:
    ThreadProcedure procedure_;
    void* argument_;
    std::condition_variable started_;
    DWORD id_ = 0;
    DWORD exitCode_ = 0;
    bool finished_ = false;
};

// Starts the thread detached (its handle, not pthread_join, tells when it has ended); returns its handle
// and id, or NULL with the last error set.
HANDLE startThread(size_t stackSize, ThreadProcedure procedure, void* argument, DWORD flags, DWORD* threadId) {
    if ((flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>(procedure, argument);
    HANDLE handle = Platform::insertHandle(thread);
    if (!handle)
        return nullptr;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0)
        pthread_attr_setstacksize(&attributes, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    auto* context = new std::shared_ptr<Thread>(thread);
    pthread_t native;
    int err = pthread_create(&native, &attributes, &Thread::main, context);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        delete context;
        CloseHandle(handle);
        // EAGAIN here means the system is out of threads or memory, which Windows reports as memory.
        Platform::setLastErrorFromErrno(err == EAGAIN ? ENOMEM : err);
        return nullptr;
    }
    DWORD id = thread->waitForId();
    if (threadId)
        *threadId = id;
    return handle;
}

}  // namespace

uintptr_t _beginthreadex(void*, unsigned stackSize, ThreadProcedure procedure, void* argument, unsigned flags,
                         unsigned* threadId) {
    DWORD id = 0;
    HANDLE handle = startThread(stackSize, procedure, argument, flags, &id);
    if (!handle) {
        errno = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? EAGAIN : EINVAL;
        return 0;
    }
    if (threadId)
        *threadId = id;
    return reinterpret_cast<uintptr_t>(handle);
}

namespace {
struct RoutineCall {
    LPTHREAD_START_ROUTINE routine;
    LPVOID argument;
};

unsigned callRoutine(void* context) {
    RoutineCall call = *static_cast<RoutineCall*>(context);
    delete static_cast<RoutineCall*>(context);
    return call.routine(call.argument);
}
}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE procedure, LPVOID argument,
                    DWORD flags, DWORD* threadId) {
    auto* call = new RoutineCall{procedure, argument};
    HANDLE handle = startThread(stackSize, &callRoutine, call, flags, threadId);
    if (!handle)
        delete call;
    return handle;
}

DWORD GetCurrentThreadId() {
    DWORD& id = threadIdSlot();
    if (id == 0)
        id = static_cast<DWORD>(gettid());
    return id;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
    auto thread = Platform::lookupHandleAs<Thread>(handle);
    if (!thread)
        return FALSE;
    *exitCode = thread->exitCode();
    return TRUE;
}
