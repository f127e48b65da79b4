#include "quarnel/fiber.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/error.h"
#include "platform/fiber.h"
#include "platform/system_info.h"
#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/statistics.h"
#include "quarnel/thread_local_storage.h"

namespace Quarnel {

namespace {

// Module state. Each piece is made on first use, so fibers made by other modules' static initialisers
// find it, and forced during start-up below, so that the registries (which have no lock) are filled on
// one thread. None is destroyed: threads may still end fibers while the process exits.
struct FiberModule {
    std::atomic<unsigned int> liveCount{0};
    size_t pageSize;
    ConfigVar<unsigned long long>::ptr defaultStackSize = Config::lookup<unsigned long long>(
        "fiber.defaultstacksize", 0ull,
        "Default stack size for new fibers.  This is the virtual size; physical memory isn't consumed until it "
        "is actually referenced.");
    AverageMinMaxStatistic<unsigned int>* allocStack = Statistics::registerStatistic(
        "fiber.allocstack", AverageMinMaxStatistic<unsigned int>("us"));
    AverageMinMaxStatistic<unsigned int>* freeStack = Statistics::registerStatistic(
        "fiber.freestack", AverageMinMaxStatistic<unsigned int>("us"));
    MaxStatistic<unsigned int>* maxFibers = Statistics::registerStatistic("fiber.max", MaxStatistic<unsigned int>());
    ThreadLocalStorageBase<Fiber*> currentFiber;
    // Fiber-local storage: native until the system says it has none, then emulated for good.
    std::atomic<bool> flsEmulated{false};
    std::mutex flsMutex;
    uint64_t flsCount = 0;

    FiberModule() {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        pageSize = info.dwPageSize;
    }

    void fiberMade() { maxFibers->update(++liveCount); }
};

FiberModule& module() {
    static FiberModule* instance = new FiberModule;
    return *instance;
}

[[maybe_unused]] FiberModule& g_startUp = module();

// The thread's main fiber lives until the thread exits. Reached through an out-of-line accessor, like every
// thread-local here, because the code around it switches fibers and may continue on another thread.
thread_local std::unique_ptr<Fiber::ptr> t_mainFiber;
__attribute__((noinline)) std::unique_ptr<Fiber::ptr>& mainFiberHolder() { return t_mainFiber; }

Fiber* currentRaw() { return module().currentFiber.get(); }
void setCurrent(Fiber* fiber) { module().currentFiber.set(fiber); }

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "fatal fiber error: %s\n", message);
    std::abort();
}

}  // namespace

Fiber::Fiber(std::function<void()> entry, size_t stackSize) : m_entry(std::move(entry)) {
    FiberModule& m = module();
    m.fiberMade();
    if (stackSize == 0)
        m_stackSize = m.defaultStackSize->val();
    else
        m_stackSize = (stackSize + m.pageSize - 1) / m.pageSize * m.pageSize;
    try {
        initStack();
    } catch (...) {
        --m.liveCount;
        throw;
    }
}

Fiber::Fiber(MainTag) {
    module().fiberMade();
    setState(EXEC);
}

Fiber::~Fiber() {
    --module().liveCount;
    if (m_ownStack && m_ownStack != m_nativeFiber) {
        freeStack();
    } else if (currentRaw() == this) {
        setCurrent(nullptr);
        if (m_ownStack)
            ConvertFiberToThread();
    }
}

void Fiber::initStack() {
    if (m_ownStack)
        return;
    TimeStatistic timer(module().allocStack);
    m_nativeFiber = CreateFiberEx(0, m_stackSize, 0, &Fiber::nativeStart, nullptr);
    m_ownStack = m_nativeFiber;
    timer.finish();
    if (!m_nativeFiber)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "CreateFiber");
    m_ownStack = &m_nativeFiber;
}

void Fiber::freeStack() {
    TimeStatistic timer(module().freeStack);
    DeleteFiber(m_nativeFiber);
}

Fiber::ptr Fiber::current() {
    if (Fiber* fiber = currentRaw())
        return fiber->shared_from_this();
    const DWORD error = GetLastError();
    ptr main(new Fiber(MainTag()));
    setCurrent(main.get());
    if (!IsThreadAFiber())
        main->m_ownStack = ConvertThreadToFiber(nullptr);
    main->m_nativeFiber = GetCurrentFiber();
    mainFiberHolder().reset(new ptr(main));
    SetLastError(error);
    return main;
}

Fiber::ptr Fiber::takeYielder(std::exception_ptr* exception) {
    ptr yielder = std::move(m_yielder);
    if (yielder) {
        // Read before the state is published: once it is, another thread may reset the yielder.
        if (exception)
            *exception = yielder->m_exception;
        yielder->setState(m_yielderNextState);
    }
    return yielder;
}

void Fiber::resume() {
    QUARNEL_ASSERT(state() == INIT || state() == HOLD);
    ptr cur = current();
    Fiber* self = cur.get();
    setCurrent(this);
    m_outer = std::move(cur);
    setState(m_exception ? EXCEPT : EXEC);
    SwitchToFiber(m_nativeFiber);
    // Possibly on another thread now.
    setCurrent(self);
    m_outer.reset();
    const State yielderState = self->m_yielderNextState;
    std::exception_ptr exception;
    ptr yielder = self->takeYielder(&exception);
    if (yielder && yielderState == EXCEPT && exception)
        rethrowWithBacktrace(exception);
}

void Fiber::inject(std::exception_ptr e) {
    m_exception = std::move(e);
    resume();
}

void Fiber::yield() {
    // Only plain pointers cross the switch: a suspended fiber's stack must not keep fibers alive.
    Fiber* self = currentRaw();
    if (!self || !self->m_outer)
        QUARNEL_THROW(Assertion() << errinfo_assertion("yield without an outer fiber"));
    Fiber* outer = self->m_outer.get();
    outer->m_yielder = self->shared_from_this();
    outer->m_yielderNextState = HOLD;
    SwitchToFiber(outer->m_nativeFiber);
    self->takeYielder();
    if (self->state() == EXCEPT)
        rethrowWithBacktrace(self->m_exception);
}

Fiber::ptr Fiber::yieldTo(bool yieldToCallerOnTerminate) {
    QUARNEL_ASSERT(state() == INIT || state() == HOLD);
    return yieldTo(yieldToCallerOnTerminate, HOLD);
}

Fiber::ptr Fiber::yieldTo(bool yieldToCallerOnTerminate, State targetState) {
    ptr cur = current();
    Fiber* self = cur.get();
    setCurrent(this);
    if (yieldToCallerOnTerminate) {
        Fiber* last = this;
        while (last->m_outer)
            last = last->m_outer.get();
        last->m_terminateOuter = cur;
    }
    setState(EXEC);
    m_yielder = std::move(cur);
    m_yielderNextState = targetState;
    SwitchToFiber(m_nativeFiber);
    // An ended fiber that was reset and entered again comes out here: it goes back through exitPoint and
    // entryPoint to the start routine's loop, where the new entrant's hand-over is applied.
    if (targetState == TERM || targetState == EXCEPT)
        return nullptr;
    setCurrent(self);
    std::exception_ptr exception;
    if (ptr yielder = self->takeYielder(&exception)) {
        if (exception)
            rethrowWithBacktrace(exception);
        return yielder;
    }
    if (self->state() == EXCEPT)
        rethrowWithBacktrace(self->m_exception);
    return nullptr;
}

void Fiber::reset(std::function<void()> entry) {
    QUARNEL_ASSERT(state() == INIT || state() == TERM || state() == EXCEPT);
    m_exception = nullptr;
    m_entry = std::move(entry);
    initStack();
    setState(INIT);
}

void Fiber::nativeStart(void*) {
    for (;;)
        entryPoint();
}

void Fiber::entryPoint() {
    // A plain pointer while the function runs: a fiber that is suspended for good must not keep itself
    // alive from its own stack. Whoever switched to it holds it.
    Fiber* self = currentRaw();
    self->takeYielder();
    State next = TERM;
    try {
        if (self->state() == EXCEPT)
            std::rethrow_exception(self->m_exception);
        self->m_entry();
        self->m_entry = nullptr;
    } catch (boost::exception& e) {
        removeCommonFrames(&e);
        self->m_exception = std::current_exception();
        next = EXCEPT;
    } catch (...) {
        self->m_exception = std::current_exception();
        next = EXCEPT;
    }
    ptr cur = self->shared_from_this();
    exitPoint(cur, next);
}

void Fiber::exitPoint(ptr& cur, State targetState) {
    Fiber* self = cur.get();
    ptr target;
    bool viaYieldTo = false;
    if (!self->m_outer) {
        target = self->m_terminateOuter.lock();
        viaYieldTo = true;
    } else {
        target = self->m_outer;
    }
    if (!target)
        fatal("a fiber ended with no fiber to return to");
    target->m_yielder = std::move(cur);
    target->m_yielderNextState = targetState;
    if (viaYieldTo) {
        Fiber* raw = target.get();
        target.reset();
        raw->yieldTo(false, targetState);
    } else {
        void* native = target->m_nativeFiber;
        target.reset();
        SwitchToFiber(native);
    }
}

uint64_t Fiber::flsAlloc() {
    FiberModule& m = module();
    if (!m.flsEmulated.load()) {
        DWORD index = FlsAlloc(nullptr);
        if (index != FLS_OUT_OF_INDEXES)
            return index;
        const DWORD error = GetLastError();
        if (error != ERROR_CALL_NOT_IMPLEMENTED)
            QUARNEL_THROW_FROM_ERROR(error, "FlsAlloc");
        m.flsEmulated = true;
    }
    std::lock_guard<std::mutex> lock(m.flsMutex);
    return m.flsCount++;
}

void Fiber::flsFree(uint64_t index) {
    FiberModule& m = module();
    if (m.flsEmulated.load()) {
        std::lock_guard<std::mutex> lock(m.flsMutex);
        if (index + 1 == m.flsCount)
            --m.flsCount;
        return;
    }
    if (!FlsFree(static_cast<DWORD>(index)))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "FlsFree");
}

void Fiber::flsSet(uint64_t index, int64_t value) {
    if (module().flsEmulated.load()) {
        ptr cur = current();
        if (cur->m_flsValues.size() <= index)
            cur->m_flsValues.resize(index + 1, 0);
        cur->m_flsValues[index] = value;
        return;
    }
    if (!FlsSetValue(static_cast<DWORD>(index), reinterpret_cast<LPVOID>(value)))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "FlsSetValue");
}

int64_t Fiber::flsGet(uint64_t index) {
    const DWORD error = GetLastError();
    int64_t value = 0;
    if (module().flsEmulated.load()) {
        ptr cur = current();
        if (index < cur->m_flsValues.size())
            value = cur->m_flsValues[index];
    } else {
        value = reinterpret_cast<int64_t>(FlsGetValue(static_cast<DWORD>(index)));
    }
    SetLastError(error);
    return value;
}

}  // namespace Quarnel
