#pragma once
// Threads: started at once, each with a handle that becomes signalled when the thread's procedure has
// returned, and a 32-bit id (the kernel's thread id, so log lines match what ps and gdb show).

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

typedef unsigned (*ThreadProcedure)(void*);
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

// Returns the thread handle, or 0 with errno and the last error set. Creation flags other than
// STACK_SIZE_PARAM_IS_A_RESERVATION are not supported (no caller starts a thread suspended).
uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadProcedure procedure, void* argument,
                         unsigned flags, unsigned* threadId);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, size_t stackSize, LPTHREAD_START_ROUTINE procedure,
                    LPVOID argument, DWORD flags, DWORD* threadId);

// Never 0 or 4294967295.
DWORD GetCurrentThreadId();

// STILL_ACTIVE while the thread runs, then what its procedure returned.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
