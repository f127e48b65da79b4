#pragma once
// Fibers over Boost.Context: each created fiber has its own stack, reserved with mmap below a guard page
// and committed by the kernel as it is touched. A thread becomes a fiber with ConvertThreadToFiber; only a
// fiber can switch to another. Fiber-local slots belong to the running fiber (to the thread when it is no
// fiber). Under AddressSanitizer and ThreadSanitizer every switch is announced to the sanitizer.

#include <cstddef>

#include "platform/types.h"

typedef void (*LPFIBER_START_ROUTINE)(LPVOID parameter);
typedef void (*PFLS_CALLBACK_FUNCTION)(LPVOID value);

constexpr DWORD FLS_OUT_OF_INDEXES = 0xFFFFFFFF;
constexpr DWORD FLS_MAXIMUM_AVAILABLE = 128;

// NULL with ERROR_ALREADY_FIBER when the thread already is a fiber.
LPVOID ConvertThreadToFiber(LPVOID parameter);
// FALSE with ERROR_ALREADY_THREAD when the thread is no fiber. The running fiber must be the thread's own.
BOOL ConvertFiberToThread();
BOOL IsThreadAFiber();
// The running fiber; NULL on a thread that is no fiber.
LPVOID GetCurrentFiber();
LPVOID GetFiberData();

// A suspended fiber that runs `start(parameter)` when first switched to; the start routine must never
// return (it switches away for good instead). A stack reservation of 0 takes the default of 1 MiB.
// NULL with the last error set when the stack cannot be had.
LPVOID CreateFiberEx(size_t stackCommitSize, size_t stackReserveSize, DWORD flags, LPFIBER_START_ROUTINE start,
                     LPVOID parameter);
LPVOID CreateFiber(size_t stackSize, LPFIBER_START_ROUTINE start, LPVOID parameter);
// Saves the running fiber and continues `fiber` where it last switched away. The caller must be a fiber.
// Inline (platform/fiber_switch.h): every return between two switches is mispredicted, since the processor's
// return predictions belong to the other stack, so the switch adds no call level of its own.
inline void SwitchToFiber(LPVOID fiber);
// Frees a created fiber and its stack; never the running fiber.
void DeleteFiber(LPVOID fiber);

// Only NULL callbacks are supported: a callback fails with ERROR_NOT_SUPPORTED. A freed slot reads as 0 in
// every fiber when it is handed out again.
DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback);
BOOL FlsFree(DWORD index);
// Leaves the last error unchanged on success.
LPVOID FlsGetValue(DWORD index);
BOOL FlsSetValue(DWORD index, LPVOID value);

namespace Platform {

// From now on FlsAlloc fails with ERROR_CALL_NOT_IMPLEMENTED, as on systems without fiber-local storage.
// For tests of the emulation that such systems get.
void disableFiberLocalStorage();

}  // namespace Platform

#include "platform/fiber_switch.h"
