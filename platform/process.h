#pragma once
// The calling process as Windows names it.

#include "platform/types.h"

// The pseudo-handle of the calling process; like Windows' it needs no closing.
HANDLE GetCurrentProcess();

DWORD GetCurrentProcessId();
