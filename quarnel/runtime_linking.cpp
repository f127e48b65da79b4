#include "quarnel/runtime_linking.h"

#include "platform/error.h"
#include "platform/module.h"

// Most replacements ignore their arguments.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace Quarnel {
namespace {

// Loads the library, finds the function and falls back to the replacement. Libraries stay loaded. Two
// threads that bind at once find the same function, so their racing stores are harmless.
template <typename F>
F* bind(F*& pointer, const wchar_t* library, const char* name, F* replacement) {
    FARPROC found = GetProcAddress(LoadLibraryW(library), name);
    F* function = found ? reinterpret_cast<F*>(reinterpret_cast<void (*)()>(found)) : replacement;
    __atomic_store_n(&pointer, function, __ATOMIC_RELEASE);
    return function;
}

}  // namespace

// Defines the pointer and its resolver, which binds on the first call and forwards that call; the body
// following the macro is the replacement.
#define QUARNEL_RUNTIME_LINK(Result, Name, Library, Parameters, Arguments)                              \
    static Result Name##Replacement Parameters;                                                          \
    static Result Name##Resolver Parameters { return bind(Name, Library, #Name, &Name##Replacement) Arguments; } \
    Result(*Name) Parameters = &Name##Resolver;                                                          \
    static Result Name##Replacement Parameters

QUARNEL_RUNTIME_LINK(WORD, RtlCaptureStackBackTrace, L"kernel32.dll",
                     (DWORD framesToSkip, DWORD framesToCapture, void** backTrace, DWORD* backTraceHash),
                     (framesToSkip, framesToCapture, backTrace, backTraceHash)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}

QUARNEL_RUNTIME_LINK(BOOL, SymFromAddr, L"dbghelp.dll",
                     (HANDLE process, DWORD64 address, DWORD64* displacement, PSYMBOL_INFO symbol),
                     (process, address, displacement, symbol)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(BOOL, SymGetLineFromAddr64, L"dbghelp.dll",
                     (HANDLE process, DWORD64 address, DWORD* displacement, PIMAGEHLP_LINE64 line),
                     (process, address, displacement, line)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

}  // namespace Quarnel
