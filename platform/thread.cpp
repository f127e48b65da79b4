#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>

#include "platform/wait.h"

namespace {

thread_local DWORD t_threadId = 0;

// Out of line: a fiber that moved to another thread must not read a thread-local address computed before.
__attribute__((noinline, noipa)) DWORD& threadIdSlot() { return t_threadId; }

class Thread : public Platform::WaitableObject {
public:
    Thread(ThreadProcedure procedure, void* argument) : procedure_(procedure), argument_(argument) {}

    // The new thread's body. The thread's reference to the object passes to its end-of-thread value, whose
    // destructor signals the handle.
    static void* main(void* context) {
        std::shared_ptr<Thread>* self = static_cast<std::shared_ptr<Thread>*>(context);
        Thread& thread = **self;
        {
            std::lock_guard<std::mutex> lock(stateLock());
            thread.id_ = GetCurrentThreadId();
            thread.started_.notify_all();
        }
        thread.procedureResult_ = thread.procedure_(thread.argument_);
        if (pthread_setspecific(endOfThreadKey(), self) != 0)
            ended(self);  // no room for the value: signalled a little early rather than never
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
    // A thread ends, as on Windows, only when its thread_local objects are destroyed: the destructors of
    // thread-specific values run after those, so one of them signals the handle.
    static pthread_key_t endOfThreadKey() {
        static const pthread_key_t key = [] {
            pthread_key_t created;
            if (pthread_key_create(&created, &ended) != 0)
                std::abort();
            return created;
        }();
        return key;
    }

    static void ended(void* value) {
        std::unique_ptr<std::shared_ptr<Thread>> self(static_cast<std::shared_ptr<Thread>*>(value));
        Thread& thread = **self;
        std::lock_guard<std::mutex> lock(stateLock());
        thread.exitCode_ = thread.procedureResult_;
        thread.finished_ = true;
        thread.wakeWaitersLocked();
    }

    ThreadProcedure procedure_;
    void* argument_;
    std::condition_variable started_;
    DWORD id_ = 0;
    DWORD procedureResult_ = 0;  // written and read by the thread itself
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
