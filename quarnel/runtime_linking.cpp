#include "quarnel/runtime_linking.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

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
    const DWORD savedError = GetLastError();
    FARPROC found = GetProcAddress(LoadLibraryW(library), name);
    SetLastError(savedError);
    // Through void (*)(), which converts to any function type without a warning.
    F* function = found ? reinterpret_cast<F*>(reinterpret_cast<void (*)()>(found)) : replacement;
    __atomic_store_n(&pointer, function, __ATOMIC_RELEASE);
    return function;
}

}  // namespace

// Defines the pointer, starting at a resolver that binds on the first call and forwards that call. The
// body following the macro is the replacement.
#define QUARNEL_RUNTIME_LINK(Result, Name, Library, Parameters, Arguments)                           \
    static Result Name##Resolver Parameters {                                                         \
        return bind(Name, Library, #Name, &Replacement::Name) Arguments;                              \
    }                                                                                                 \
    Result(*Name) Parameters = &Name##Resolver;                                                       \
    Result Replacement::Name Parameters

QUARNEL_RUNTIME_LINK(LPVOID, CreateFiberEx, L"kernel32.dll",
                     (size_t stackCommitSize, size_t stackReserveSize, DWORD flags, LPFIBER_START_ROUTINE start,
                      LPVOID parameter),
                     (stackCommitSize, stackReserveSize, flags, start, parameter)) {
    return ::CreateFiber(stackCommitSize, start, parameter);
}

QUARNEL_RUNTIME_LINK(BOOL, ConvertFiberToThread, L"kernel32.dll", (), ()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(BOOL, IsThreadAFiber, L"kernel32.dll", (), ()) {
    // What a thread's information block holds where no fiber was ever made: 0, or 0x1E00 on some systems.
    const uintptr_t fiber = reinterpret_cast<uintptr_t>(::GetCurrentFiber());
    return fiber != 0 && fiber != 0x1E00;
}

QUARNEL_RUNTIME_LINK(DWORD, FlsAlloc, L"kernel32.dll", (PFLS_CALLBACK_FUNCTION callback), (callback)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FLS_OUT_OF_INDEXES;
}

QUARNEL_RUNTIME_LINK(BOOL, FlsFree, L"kernel32.dll", (DWORD index), (index)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(LPVOID, FlsGetValue, L"kernel32.dll", (DWORD index), (index)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

QUARNEL_RUNTIME_LINK(BOOL, FlsSetValue, L"kernel32.dll", (DWORD index, LPVOID value), (index, value)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(WORD, RtlCaptureStackBackTrace, L"kernel32.dll",
                     (DWORD framesToSkip, DWORD framesToCapture, void** backTrace, DWORD* backTraceHash),
                     (framesToSkip, framesToCapture, backTrace, backTraceHash)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}

QUARNEL_RUNTIME_LINK(HANDLE, FindFirstStreamW, L"kernel32.dll",
                     (LPCWSTR fileName, STREAM_INFO_LEVELS infoLevel, LPVOID findStreamData, DWORD flags),
                     (fileName, infoLevel, findStreamData, flags)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
}

QUARNEL_RUNTIME_LINK(BOOL, FindNextStreamW, L"kernel32.dll", (HANDLE findStream, LPVOID findStreamData),
                     (findStream, findStreamData)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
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

QUARNEL_RUNTIME_LINK(ULONG, GetAdaptersAddresses, L"iphlpapi.dll",
                     (ULONG family, ULONG flags, LPVOID reserved, PIP_ADAPTER_ADDRESSES addresses,
                      ULONG* sizePointer),
                     (family, flags, reserved, addresses, sizePointer)) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

QUARNEL_RUNTIME_LINK(int, inet_pton, L"ws2_32.dll", (int family, const char* addressText, void* address),
                     (family, addressText, address)) {
    if (family != AF_INET && family != AF_INET6) {
        SetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    switch (::getaddrinfo(addressText, nullptr, &hints, &result)) {
        case 0: break;
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY: SetLastError(WSAHOST_NOT_FOUND); return 0;
        case EAI_FAMILY: SetLastError(WSAEAFNOSUPPORT); return -1;
        case EAI_MEMORY: SetLastError(ERROR_NOT_ENOUGH_MEMORY); return -1;
        default: SetLastError(WSANO_RECOVERY); return -1;
    }
    SetLastError(ERROR_SUCCESS);
    if (family == AF_INET)
        std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr, 4);
    else
        std::memcpy(address, &reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr, 16);
    ::freeaddrinfo(result);
    return 1;
}

}  // namespace Quarnel
