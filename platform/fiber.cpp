#include "platform/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/error.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ULVO_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#define ULVO_TSAN_FIBERS 1
#endif

namespace ctx = boost::context::detail;

namespace {

constexpr size_t kDefaultStack = 1 << 20;
constexpr size_t kMinimumStack = 64 << 10;

struct FlsValue {
    LPVOID value;
    uint32_t generation;
};

// What a fiber handle points to.
struct NativeFiber {
    ctx::fcontext_t context = nullptr;  // where it continues; set when it switches away
    LPFIBER_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    char* mapping = nullptr;  // the stack with its guard page; null for a thread's own fiber
    size_t mappingSize = 0;
    FlsValue* fls = nullptr;  // a created fiber's slots, made on first use; a thread's fiber uses the thread's
    const void* stackBottom = nullptr;  // for AddressSanitizer: the usable stack
    size_t stackSize = 0;
    void* tsanFiber = nullptr;
};

thread_local NativeFiber* t_current = nullptr;
thread_local FlsValue t_threadFls[FLS_MAXIMUM_AVAILABLE];

// Opaque to the optimiser (noipa: a noinline accessor would still be found const and its result reused), so
// that code that switched fibers, and may now run on another thread, never uses a thread-local address
// computed before the switch.
__attribute__((noinline, noipa)) NativeFiber*& currentSlot() { return t_current; }
__attribute__((noinline, noipa)) FlsValue* threadFls() { return t_threadFls; }

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "fatal fiber error: %s\n", message);
    std::abort();
}

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Called first thing on the fiber that gains control: records where the fiber that switched away stopped,
// so it can be continued (by any thread) from now on.
void arrive(ctx::transfer_t from, void* fakeStack) {
    NativeFiber* previous = static_cast<NativeFiber*>(from.data);
#if ULVO_ASAN_FIBERS
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    previous->stackBottom = bottom;
    previous->stackSize = size;
#else
    (void)fakeStack;
#endif
    previous->context = from.fctx;
}

void trampoline(ctx::transfer_t from) {
    arrive(from, nullptr);
    NativeFiber* self = currentSlot();
    self->start(self->parameter);
    fatal("a fiber's start routine returned");
}

std::atomic<bool> g_flsDisabled{false};

struct FlsAllocation {
    std::mutex mutex;
    bool used[FLS_MAXIMUM_AVAILABLE] = {};
    std::atomic<uint32_t> generation[FLS_MAXIMUM_AVAILABLE] = {};
};

FlsAllocation& flsAllocation() {
    static FlsAllocation* instance = new FlsAllocation;  // never destroyed: read during thread exit
    return *instance;
}

// The slots of the running fiber, or of the thread when it is no fiber.
FlsValue* currentFls(bool create) {
    NativeFiber* fiber = currentSlot();
    if (!fiber)
        return threadFls();
    if (!fiber->fls && create)
        fiber->fls = new FlsValue[FLS_MAXIMUM_AVAILABLE]();
    return fiber->fls;
}

}  // namespace

LPVOID ConvertThreadToFiber(LPVOID parameter) {
    NativeFiber*& current = currentSlot();
    if (current) {
        SetLastError(ERROR_ALREADY_FIBER);
        return nullptr;
    }
    NativeFiber* fiber = new NativeFiber;
    fiber->parameter = parameter;
    fiber->fls = threadFls();
#if ULVO_TSAN_FIBERS
    fiber->tsanFiber = __tsan_get_current_fiber();
#endif
    current = fiber;
    return fiber;
}

BOOL ConvertFiberToThread() {
    NativeFiber*& current = currentSlot();
    if (!current) {
        SetLastError(ERROR_ALREADY_THREAD);
        return FALSE;
    }
    if (current->mapping)
        fatal("ConvertFiberToThread on a created fiber");
    delete current;
    current = nullptr;
    return TRUE;
}

BOOL IsThreadAFiber() { return currentSlot() != nullptr; }

LPVOID GetCurrentFiber() { return currentSlot(); }

LPVOID GetFiberData() {
    NativeFiber* current = currentSlot();
    return current ? current->parameter : nullptr;
}

LPVOID CreateFiberEx(size_t, size_t stackReserveSize, DWORD, LPFIBER_START_ROUTINE start, LPVOID parameter) {
    const size_t page = pageSize();
    size_t stack = stackReserveSize == 0 ? kDefaultStack : std::max(stackReserveSize, kMinimumStack);
    stack = (stack + page - 1) / page * page;
    const size_t mappingSize = stack + page;
    // Reserved, not committed: pages cost memory only once the fiber touches them.
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        Platform::setLastErrorFromErrno(errno);
        return nullptr;
    }
    // The guard page below the stack turns an overflow into a fault instead of silent corruption.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        Platform::setLastErrorFromErrno(errno);
        munmap(mapping, mappingSize);
        return nullptr;
    }
    NativeFiber* fiber = new NativeFiber;
    fiber->start = start;
    fiber->parameter = parameter;
    fiber->mapping = static_cast<char*>(mapping);
    fiber->mappingSize = mappingSize;
    fiber->stackBottom = fiber->mapping + page;
    fiber->stackSize = stack;
    fiber->context = ctx::make_fcontext(fiber->mapping + mappingSize, stack, &trampoline);
#if ULVO_TSAN_FIBERS
    fiber->tsanFiber = __tsan_create_fiber(0);
#endif
    return fiber;
}

LPVOID CreateFiber(size_t stackSize, LPFIBER_START_ROUTINE start, LPVOID parameter) {
    return CreateFiberEx(0, stackSize, 0, start, parameter);
}

void SwitchToFiber(LPVOID target) {
    NativeFiber* to = static_cast<NativeFiber*>(target);
    NativeFiber* from = currentSlot();
    if (!from)
        fatal("SwitchToFiber on a thread that is no fiber");
    currentSlot() = to;
#if ULVO_ASAN_FIBERS
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, to->stackBottom, to->stackSize);
#else
    void* fakeStack = nullptr;
#endif
#if ULVO_TSAN_FIBERS
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
    ctx::transfer_t back = ctx::jump_fcontext(to->context, from);
    // Possibly on another thread now.
    arrive(back, fakeStack);
}

void DeleteFiber(LPVOID target) {
    NativeFiber* fiber = static_cast<NativeFiber*>(target);
    if (!fiber || !fiber->mapping)
        return;  // a thread's own fiber goes with ConvertFiberToThread
    if (fiber == currentSlot())
        fatal("DeleteFiber on the running fiber");
#if ULVO_ASAN_FIBERS
    // Frames left on the stack of a suspended fiber keep their poisoning; clear it before the memory
    // can be mapped again for something else.
    ASAN_UNPOISON_MEMORY_REGION(fiber->mapping, fiber->mappingSize);
#endif
#if ULVO_TSAN_FIBERS
    __tsan_destroy_fiber(fiber->tsanFiber);
#endif
    munmap(fiber->mapping, fiber->mappingSize);
    delete[] fiber->fls;
    delete fiber;
}

namespace Platform {

void disableFiberLocalStorage() { g_flsDisabled = true; }

}  // namespace Platform

DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback) {
    if (g_flsDisabled) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FLS_OUT_OF_INDEXES;
    }
    if (callback) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FLS_OUT_OF_INDEXES;
    }
    FlsAllocation& slots = flsAllocation();
    std::lock_guard<std::mutex> lock(slots.mutex);
    for (DWORD i = 0; i < FLS_MAXIMUM_AVAILABLE; ++i) {
        if (!slots.used[i]) {
            slots.used[i] = true;
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FLS_OUT_OF_INDEXES;
}

BOOL FlsFree(DWORD index) {
    FlsAllocation& slots = flsAllocation();
    std::lock_guard<std::mutex> lock(slots.mutex);
    if (index >= FLS_MAXIMUM_AVAILABLE || !slots.used[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    slots.used[index] = false;
    // Values stored under the old owner of the slot read as 0 from now on.
    slots.generation[index].fetch_add(1, std::memory_order_release);
    return TRUE;
}

// Read at every log statement: no lock, one atomic load.
LPVOID FlsGetValue(DWORD index) {
    if (index >= FLS_MAXIMUM_AVAILABLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const FlsValue* values = currentFls(false);
    if (!values)
        return nullptr;
    const FlsValue& value = values[index];
    return value.generation == flsAllocation().generation[index].load(std::memory_order_acquire) ? value.value
                                                                                                   : nullptr;
}

BOOL FlsSetValue(DWORD index, LPVOID value) {
    if (index >= FLS_MAXIMUM_AVAILABLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    currentFls(true)[index] = FlsValue{value, flsAllocation().generation[index].load(std::memory_order_acquire)};
    return TRUE;
}
