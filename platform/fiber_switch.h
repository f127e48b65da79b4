#pragma once
// The fiber record and the switch itself, inline in the callers of SwitchToFiber (see platform/fiber.h).

#include <boost/context/detail/fcontext.hpp>
#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// gcc names the sanitizer in use by macros, clang (before 20) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ULVO_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ULVO_TSAN_FIBERS 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(ULVO_ASAN_FIBERS)
#define ULVO_ASAN_FIBERS 1
#endif
#if __has_feature(thread_sanitizer) && !defined(ULVO_TSAN_FIBERS)
#define ULVO_TSAN_FIBERS 1
#endif
#endif

#if ULVO_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif
#if ULVO_TSAN_FIBERS
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace Platform::Detail {

struct FlsValue {
    LPVOID value;
    uint32_t generation;
};

// What a fiber handle points to.
struct NativeFiber {
    boost::context::detail::fcontext_t context = nullptr;  // where it continues; set when it switches away
    void (*start)(LPVOID) = nullptr;
    LPVOID parameter = nullptr;
    char* mapping = nullptr;  // the stack with its guard page; null for a thread's own fiber
    size_t mappingSize = 0;
    FlsValue* fls = nullptr;  // a created fiber's slots, made on first use; a thread's fiber uses the thread's
    const void* stackBottom = nullptr;  // for AddressSanitizer: the usable stack
    size_t stackSize = 0;
    void* tsanFiber = nullptr;
};

// The running fiber of the calling thread. Opaque to the optimiser (noipa: a noinline accessor would still be
// found const and its result reused), so that code that switched fibers, and may now run on another thread,
// never uses a thread-local address computed before the switch.
NativeFiber*& currentSlot();

[[noreturn]] void switchFromNoFiber();

// Called first thing on the fiber that gains control: records where the fiber that switched away stopped,
// so that it can be continued (by any thread) from now on.
inline void arrive(boost::context::detail::transfer_t from, void* fakeStack) {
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

}  // namespace Platform::Detail

inline void SwitchToFiber(LPVOID target) {
    using namespace Platform::Detail;
    NativeFiber* to = static_cast<NativeFiber*>(target);
    NativeFiber*& slot = currentSlot();
    NativeFiber* from = slot;
    if (!from)
        switchFromNoFiber();
    slot = to;
    void* fakeStack = nullptr;
#if ULVO_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&fakeStack, to->stackBottom, to->stackSize);
#endif
#if ULVO_TSAN_FIBERS
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
    boost::context::detail::transfer_t back = boost::context::detail::jump_fcontext(to->context, from);
    // Possibly on another thread now.
    arrive(back, fakeStack);
}
