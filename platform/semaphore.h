#pragma once
// Counting semaphores: a wait takes one unit; ReleaseSemaphore returns units up to the maximum.

#include "platform/types.h"

// Named semaphores are not supported: a name fails with ERROR_NOT_SUPPORTED.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);
