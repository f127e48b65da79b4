#pragma once
// Capture of the calling thread's return addresses, innermost first.

#include "platform/types.h"

// Leaves out this function's own frame and framesToSkip more, then stores at most framesToCapture return
// addresses and returns how many it stored. backTraceHash, when given, receives a value that is equal for
// equal captures (the sum of the addresses' low 32 bits, as the Windows hash is).
WORD RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, void** backTrace, DWORD* backTraceHash);
