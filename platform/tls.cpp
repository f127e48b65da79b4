#include "platform/tls.h"

#include <atomic>
#include <mutex>

#include "platform/error.h"

namespace {

constexpr DWORD kSlots = 1088;  // what Windows offers

// A slot's generation changes when it is freed, so a value a thread stored under the old owner of the slot
// reads as 0 afterwards without touching every thread.
struct Allocation {
    std::mutex mutex;
    bool used[kSlots] = {};
    std::atomic<uint32_t> generation[kSlots] = {};
};

Allocation& allocation() {
    static Allocation* instance = new Allocation;  // never destroyed: slots are read during thread exit
    return *instance;
}

struct Value {
    LPVOID value;
    uint32_t generation;
};

thread_local Value t_values[kSlots];

// Out of line: a fiber that moved to another thread must not read a thread-local address computed before.
__attribute__((noinline, noipa)) Value* threadValues() { return t_values; }

}  // namespace

DWORD TlsAlloc() {
    Allocation& slots = allocation();
    std::lock_guard<std::mutex> lock(slots.mutex);
    for (DWORD i = 0; i < kSlots; ++i) {
        if (!slots.used[i]) {
            slots.used[i] = true;
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
    Allocation& slots = allocation();
    std::lock_guard<std::mutex> lock(slots.mutex);
    if (index >= kSlots || !slots.used[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    slots.used[index] = false;
    slots.generation[index].fetch_add(1, std::memory_order_release);
    return TRUE;
}

// The hot path (the current fiber is read at every switch): no lock, one atomic load. An index that is in
// range but not allocated reads as 0, as on Windows.
LPVOID Platform::tlsGetValueKeepingLastError(DWORD index) {
    if (index >= kSlots)
        return nullptr;
    const Value& value = threadValues()[index];
    return value.generation == allocation().generation[index].load(std::memory_order_acquire) ? value.value
                                                                                              : nullptr;
}

LPVOID TlsGetValue(DWORD index) {
    if (index >= kSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LPVOID result = Platform::tlsGetValueKeepingLastError(index);
    SetLastError(ERROR_SUCCESS);
    return result;
}

// Like TlsGetValue, checks the range only, so that it takes no lock.
BOOL TlsSetValue(DWORD index, LPVOID value) {
    if (index >= kSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    threadValues()[index] = Value{value, allocation().generation[index].load(std::memory_order_acquire)};
    return TRUE;
}
