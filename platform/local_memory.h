#pragma once
// The local heap: blocks that system calls hand out and callers free with LocalFree.

#include <cstddef>

#include "platform/types.h"

typedef HANDLE HLOCAL;

constexpr UINT LMEM_FIXED = 0x0;
constexpr UINT LMEM_ZEROINIT = 0x40;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Only fixed blocks exist (the handle is the block's address). NULL with ERROR_NOT_ENOUGH_MEMORY on failure,
// ERROR_INVALID_PARAMETER for flags other than LMEM_FIXED and LMEM_ZEROINIT.
HLOCAL LocalAlloc(UINT flags, size_t bytes);

// Frees a block from LocalAlloc; NULL on success, as on Windows. A null handle is accepted.
HLOCAL LocalFree(HLOCAL memory);
