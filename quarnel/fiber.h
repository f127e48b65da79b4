#pragma once
// Cooperative fibers. A fiber runs one function on a stack of its own and gives up the processor only when
// it says so: resume/yield (the resumer becomes the fiber's outer, to which it yields and returns when it
// ends) or yieldTo (symmetric transfer). A fiber that gives up the processor never sets its own state: the
// fiber that gains control applies it right after the switch, so a suspended fiber becomes HOLD, and may be
// resumed by another thread, only once its context is saved. An exception that ends a fiber is re-thrown
// in the fiber that receives control.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/fiber.h"

namespace Quarnel {

class Fiber : public std::enable_shared_from_this<Fiber> {
public:
    typedef std::shared_ptr<Fiber> ptr;

    enum State : uint32_t {
        INIT,    // created or reset; its function has not started since
        HOLD,    // suspended in its function; may be resumed
        EXEC,    // running
        EXCEPT,  // ended by an exception, or resumed to receive an injected one
        TERM,    // its function returned
    };

    // stackSize 0 takes "fiber.defaultstacksize" (0 again meaning the system default); any other size is
    // rounded up to whole pages.
    explicit Fiber(std::function<void()> entry, size_t stackSize = 0);
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber();

    // The calling thread's current fiber; on a thread that has none yet, its main fiber is made (EXEC).
    // Keeps the thread's last-error value.
    static ptr current();

    // Runs this fiber (INIT or HOLD) until it yields or ends; re-throws an exception that ended it.
    void resume();
    // Raises e inside this fiber where it is suspended (before its function when INIT), via resume.
    void inject(std::exception_ptr e);
    // Back to the fiber that resumed the current one; re-throws an injected exception when resumed.
    static void yield();
    // Symmetric transfer into this fiber (INIT or HOLD). Returns the fiber whose switch brought control
    // back (null when the caller was continued by resume). With yieldToCallerOnTerminate the caller gets
    // control when the outermost fiber of this one's outer chain ends.
    ptr yieldTo(bool yieldToCallerOnTerminate = true);
    // A new function for a fiber that is INIT, TERM or EXCEPT; the stack is kept.
    void reset(std::function<void()> entry);

    State state() const { return m_state.load(std::memory_order_acquire); }

    // Fiber-local storage; emulated per fiber where the system has none. flsGet keeps the last error.
    static uint64_t flsAlloc();
    static void flsFree(uint64_t index);
    static void flsSet(uint64_t index, int64_t value);
    static int64_t flsGet(uint64_t index);

private:
    struct MainTag {};
    explicit Fiber(MainTag);

    // The halves of resume and yield around the switch, which is inline in the caller: a return made between
    // two switches is mispredicted (the processor's return predictions belong to the other stack), so the
    // switch adds no call level, and a loop of resumes or yields makes no return at all.
    Fiber* beginResume();
    void endResume(Fiber* self);
    static Fiber* beginYield();
    static void endYield(Fiber* self);

    void initStack();
    void freeStack();
    void setState(State state) { m_state.store(state, std::memory_order_release); }
    ptr yieldTo(bool yieldToCallerOnTerminate, State targetState);
    static void nativeStart(void* parameter);
    static void entryPoint();
    static void exitPoint(Fiber* self, State targetState);
    // The current fiber, made first on a thread that has none.
    static Fiber* currentPointer();
    // Applies and clears the state hand-over of the fiber that switched to this one and returns it; a
    // reference to it goes to `hold` when given.
    Fiber* takeYielder(ptr* hold = nullptr);

    std::function<void()> m_entry;
    void* m_ownStack = nullptr;
    void* m_nativeFiber = nullptr;
    uint64_t m_stackSize = 0;
    // Read by scheduler threads that decide whether a queued fiber may be taken yet.
    std::atomic<State> m_state{INIT};
    State m_yielderNextState = INIT;
    // The fiber that resumed this one, suspended in resume until this one yields or ends.
    Fiber* m_outer = nullptr;
    // The fiber that last switched to this one, until this one applies m_yielderNextState to it; held when
    // nothing else may hold it.
    Fiber* m_yielder = nullptr;
    ptr m_yielderHold;
    std::weak_ptr<Fiber> m_terminateOuter;
    std::exception_ptr m_exception;
    std::vector<int64_t> m_flsValues;
};

inline void Fiber::resume() {
    Fiber* self = beginResume();
    SwitchToFiber(m_nativeFiber);
    endResume(self);
}

inline void Fiber::yield() {
    Fiber* self = beginYield();
    SwitchToFiber(self->m_outer->m_nativeFiber);
    endYield(self);
}

}  // namespace Quarnel
