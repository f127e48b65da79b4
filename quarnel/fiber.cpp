#include "quarnel/fiber.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/error.h"
#include "platform/fiber.h"
#include "platform/system_info.h"
#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/runtime_linking.h"
#include "quarnel/statistics.h"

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

// The thread's main fiber lives until the thread exits. Reached through an accessor, like every thread-local
// here, because the code around it switches fibers and may continue on another thread: noipa, not just
// noinline, or the compiler finds the accessor const and reuses the old thread's address after a switch.
thread_local std::unique_ptr<Fiber::ptr> t_mainFiber;
__attribute__((noinline, noipa)) std::unique_ptr<Fiber::ptr>& mainFiberHolder() { return t_mainFiber; }

// The current-fiber slot is the one thread-local read and written at every switch, so it is a native
// thread-local rather than a TlsAlloc slot: two instructions behind the accessor instead of a slot look-up.
// Reading it never touches the last-error value.
thread_local Fiber* t_current = nullptr;
__attribute__((noinline, noipa)) Fiber*& currentSlot() { return t_current; }

Fiber* currentRaw() { return currentSlot(); }
void setCurrent(Fiber* fiber) { currentSlot() = fiber; }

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

Fiber* Fiber::currentPointer() {
    if (Fiber* fiber = currentRaw())
        return fiber;
    const DWORD error = GetLastError();
    ptr main(new Fiber(MainTag()));
    setCurrent(main.get());
    if (!IsThreadAFiber())
        main->m_ownStack = ConvertThreadToFiber(nullptr);
    main->m_nativeFiber = GetCurrentFiber();
    mainFiberHolder().reset(new ptr(main));
    SetLastError(error);
    return main.get();
}

Fiber::ptr Fiber::current() { return currentPointer()->shared_from_this(); }

Fiber* Fiber::takeYielder(ptr* hold) {
    Fiber* yielder = m_yielder;
    if (!yielder)
        return nullptr;
    m_yielder = nullptr;
    ptr held = std::move(m_yielderHold);
    // Taken before the state is published: once it is, another thread may take the yielder up, reset it
    // or release it. Callers read the yielder's exception before this, for the same reason.
    if (hold)
        *hold = held ? std::move(held) : yielder->shared_from_this();
    yielder->setState(m_yielderNextState);
    return yielder;
}

// The resumer is suspended in resume until this fiber yields or ends, so plain pointers between the two
// suffice; the round trip takes no reference counts.
Fiber* Fiber::beginResume() {
    QUARNEL_ASSERT(state() == INIT || state() == HOLD);
    Fiber*& slot = currentSlot();  // of this thread: used before the switch only
    Fiber* self = slot ? slot : currentPointer();
    slot = this;
    m_outer = self;
    setState(m_exception ? EXCEPT : EXEC);
    return self;
}

void Fiber::endResume(Fiber* self) {
    // Possibly on another thread now.
    setCurrent(self);
    m_outer = nullptr;
    Fiber* yielder = self->m_yielder;
    if (yielder && self->m_yielderNextState == EXCEPT && yielder->m_exception) {
        std::exception_ptr exception = yielder->m_exception;
        self->takeYielder();
        rethrowWithBacktrace(exception);
    }
    self->takeYielder();
}

void Fiber::inject(std::exception_ptr e) {
    m_exception = std::move(e);
    resume();
}

Fiber* Fiber::beginYield() {
    Fiber* self = currentRaw();
    if (!self || !self->m_outer)
        QUARNEL_THROW(Assertion() << errinfo_assertion("yield without an outer fiber"));
    // The outer fiber's resume holds this fiber (it is resuming it), so a plain pointer hands it over.
    Fiber* outer = self->m_outer;
    outer->m_yielder = self;
    outer->m_yielderNextState = HOLD;
    return self;
}

void Fiber::endYield(Fiber* self) {
    self->takeYielder();
    if (self->state() == EXCEPT)
        rethrowWithBacktrace(self->m_exception);
}

Fiber::ptr Fiber::yieldTo(bool yieldToCallerOnTerminate) {
    QUARNEL_ASSERT(state() == INIT || state() == HOLD);
    return yieldTo(yieldToCallerOnTerminate, HOLD);
}

Fiber::ptr Fiber::yieldTo(bool yieldToCallerOnTerminate, State targetState) {
    Fiber*& slot = currentSlot();  // of this thread: used before the switch only
    Fiber* self = slot ? slot : currentPointer();
    slot = this;
    if (yieldToCallerOnTerminate) {
        Fiber* last = this;
        while (last->m_outer)
            last = last->m_outer;
        last->m_terminateOuter = self->weak_from_this();
    }
    setState(EXEC);
    // The caller may be held by nobody else (a fiber that yields to its scheduler without arranging to be
    // scheduled again), so it is handed over with a reference.
    m_yielder = self;
    m_yielderHold = self->shared_from_this();
    m_yielderNextState = targetState;
    SwitchToFiber(m_nativeFiber);
    // An ended fiber that was reset and entered again comes out here: it goes back through exitPoint and
    // entryPoint to the start routine's loop, where the new entrant's hand-over is applied.
    if (targetState == TERM || targetState == EXCEPT)
        return nullptr;
    setCurrent(self);
    if (self->m_yielder) {
        std::exception_ptr exception = self->m_yielder->m_exception;
        ptr yielder;
        self->takeYielder(&yielder);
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
    // Plain pointers only on this stack: a fiber that is suspended for good must not keep itself alive
    // from its own stack. Whoever switched to it holds it.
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
    exitPoint(self, next);
}

void Fiber::exitPoint(Fiber* self, State targetState) {
    // The ended fiber goes to the target with a reference, which may be the last one left.
    if (Fiber* outer = self->m_outer) {
        outer->m_yielder = self;
        outer->m_yielderHold = self->shared_from_this();
        outer->m_yielderNextState = targetState;
        SwitchToFiber(outer->m_nativeFiber);
        return;
    }
    Fiber* target;
    {
        ptr terminateOuter = self->m_terminateOuter.lock();
        if (!terminateOuter)
            fatal("a fiber ended with no fiber to return to");
        target = terminateOuter.get();
    }
    target->m_yielder = self;
    target->m_yielderHold = self->shared_from_this();
    target->m_yielderNextState = targetState;
    target->yieldTo(false, targetState);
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
