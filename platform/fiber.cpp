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
#include <vector>

#include "platform/error.h"

#if ULVO_ASAN_FIBERS
#include <sanitizer/asan_interface.h>
#endif

namespace ctx = boost::context::detail;

namespace {

constexpr size_t kDefaultStack = 1 << 20;
constexpr size_t kMinimumStack = 64 << 10;

using Platform::Detail::arrive;
using Platform::Detail::currentSlot;
using Platform::Detail::FlsValue;
using Platform::Detail::NativeFiber;

thread_local FlsValue t_threadFls[FLS_MAXIMUM_AVAILABLE];

// Opaque to the optimiser, like currentSlot.
__attribute__((noinline, noipa)) FlsValue* threadFls() { return t_threadFls; }

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "fatal fiber error: %s\n", message);
    std::abort();
}

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void trampoline(ctx::transfer_t from) {
    arrive(from, nullptr);
    NativeFiber* self = currentSlot();
    self->start(self->parameter);
    fatal("a fiber's start routine returned");
}

std::atomic<bool> g_flsDisabled{false};

// Freed stacks kept for the next fibers: a munmap per fiber shoots down TLBs on every CPU and takes the
// address space's write lock, which costs more than the fiber's work. A kept stack holds on to the pages
// its last fiber touched (a few dozen KiB for ours), so their number is capped; beyond it they are unmapped.
// Fibers are created and deleted on different threads.
class StackCache {
public:
    static constexpr size_t kLimit = 256;

    // A kept mapping of exactly that size, or null.
    char* take(size_t mappingSize) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = m_stacks.size(); i-- > 0;) {
            if (m_stacks[i].size == mappingSize) {
                char* mapping = m_stacks[i].mapping;
                m_stacks.erase(m_stacks.begin() + static_cast<ptrdiff_t>(i));
                return mapping;
            }
        }
        return nullptr;
    }

    // False when full: the caller unmaps it.
    bool keep(char* mapping, size_t mappingSize) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stacks.size() >= kLimit)
            return false;
        m_stacks.push_back({mapping, mappingSize});
        return true;
    }

private:
    struct Stack {
        char* mapping;
        size_t size;
    };
    std::mutex m_mutex;
    std::vector<Stack> m_stacks;
};

StackCache& stackCache() {
    static StackCache* instance = new StackCache;  // never destroyed: fibers may be deleted during exit
    return *instance;
}

// A stack mapping with its guard page at the bottom, or null with the last error set.
char* newStack(size_t mappingSize) {
    // Reserved, not committed: pages cost memory only once the fiber touches them.
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        Platform::setLastErrorFromErrno(errno);
        return nullptr;
    }
    // The guard page below the stack turns an overflow into a fault instead of silent corruption. It stays
    // PROT_NONE while the mapping is kept for reuse.
    if (mprotect(mapping, pageSize(), PROT_NONE) != 0) {
        Platform::setLastErrorFromErrno(errno);
        munmap(mapping, mappingSize);
        return nullptr;
    }
    return static_cast<char*>(mapping);
}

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

namespace Platform::Detail {

thread_local NativeFiber* t_current = nullptr;

__attribute__((noinline, noipa)) NativeFiber*& currentSlot() { return t_current; }

[[noreturn]] void switchFromNoFiber() { fatal("SwitchToFiber on a thread that is no fiber"); }

}  // namespace Platform::Detail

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
    char* mapping = stackCache().take(mappingSize);
    if (!mapping)
        mapping = newStack(mappingSize);
    if (!mapping)
        return nullptr;
    NativeFiber* fiber = new NativeFiber;
    fiber->start = start;
    fiber->parameter = parameter;
    fiber->mapping = mapping;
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

void DeleteFiber(LPVOID target) {
    NativeFiber* fiber = static_cast<NativeFiber*>(target);
    if (!fiber || !fiber->mapping)
        return;  // a thread's own fiber goes with ConvertFiberToThread
    if (fiber == currentSlot())
        fatal("DeleteFiber on the running fiber");
#if ULVO_ASAN_FIBERS
    // Frames left on the stack of a suspended fiber keep their poisoning; clear it before the memory
    // serves another fiber or is mapped again for something else.
    ASAN_UNPOISON_MEMORY_REGION(fiber->mapping, fiber->mappingSize);
#endif
#if ULVO_TSAN_FIBERS
    __tsan_destroy_fiber(fiber->tsanFiber);
#endif
    if (!stackCache().keep(fiber->mapping, fiber->mappingSize))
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
