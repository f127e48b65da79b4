#pragma once
// System functions that some systems lack, reached through process-wide pointers that bind on first use.
// Each pointer has the system function's own signature and is called exactly as that function is; inside
// namespace Quarnel the pointer's name hides the global function. When the system lacks the function, the
// pointer holds a replacement that reports ERROR_CALL_NOT_IMPLEMENTED (120) or does the documented
// fallback, and each caller tests for that and takes its own fallback path.

#include "platform/dbghelp.h"
#include "platform/types.h"

namespace Quarnel {

extern WORD (*RtlCaptureStackBackTrace)(DWORD framesToSkip, DWORD framesToCapture, void** backTrace,
                                        DWORD* backTraceHash);
extern BOOL (*SymFromAddr)(HANDLE process, DWORD64 address, DWORD64* displacement, PSYMBOL_INFO symbol);
extern BOOL (*SymGetLineFromAddr64)(HANDLE process, DWORD64 address, DWORD* displacement, PIMAGEHLP_LINE64 line);

}  // namespace Quarnel
