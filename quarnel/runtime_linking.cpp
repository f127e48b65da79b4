/*
 * Defines entry points into system libraries that are bound on first use. Each is a RuntimeLink
 * that starts at a resolver, which loads the library, looks the function up by name, stores what
 * it found (or the local replacement when the lookup fails) and forwards the first call to it.
 * Most replacements only fail, setting or returning ERROR_CALL_NOT_IMPLEMENTED. A few emulate the
 * call with older functions: fibers through CreateFiber, completion ports one packet at a time,
 * and name and address parsing through getaddrinfo, with text converted between UTF-16 and UTF-8.
 */
#include "quarnel/runtime_linking.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/local_memory.h"
#include "platform/module.h"
#include "platform/unicode.h"

// Most replacements ignore their arguments.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace Quarnel {
namespace {

// Loads the library, finds the function and falls back to the replacement. Libraries stay loaded. Two
// threads that bind at once find the same function, so their racing stores are harmless.
template <typename F>
F* bindEntryPoint(RuntimeLink<F>& link, const wchar_t* library, const char* name, F* replacement) {
    // Binding leaves the caller's last error as it was, so a forwarded call that succeeds or a
    // replacement that sets nothing does not show the loader's failure code.
    const DWORD savedError = GetLastError();
    FARPROC found = GetProcAddress(LoadLibraryW(library), name);
    SetLastError(savedError);
    // Through void (*)(), which converts to any function type without a warning.
    F* function = found ? reinterpret_cast<F*>(reinterpret_cast<void (*)()>(found)) : replacement;
    link.store(function);
    return function;
}

}  // namespace

// Defines the entry point, starting at a resolver that binds on the first call and forwards that call.
// The body following the macro is the replacement.
#define QUARNEL_RUNTIME_LINK(Result, Name, Library, Parameters, Arguments)           \
    static Result Name##Resolver Parameters {                                         \
        return bindEntryPoint(Name, Library, #Name, &Replacement::Name) Arguments;    \
    }                                                                                 \
    constinit RuntimeLink<Result Parameters> Name{&Name##Resolver};                   \
    Result Replacement::Name Parameters

QUARNEL_RUNTIME_LINK(BOOL, CancelIoEx, L"kernel32.dll", (HANDLE handle, LPOVERLAPPED overlapped),
                     (handle, overlapped)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(LPVOID, CreateFiberEx, L"kernel32.dll",
                     (size_t stackCommitSize, size_t stackReserveSize, DWORD flags, LPFIBER_START_ROUTINE start,
                      LPVOID parameter),
                     (stackCommitSize, stackReserveSize, flags, start, parameter)) {
    // CreateFiber has no reserve size or flags, so both are dropped and only the commit size is
    // passed on.
    return ::CreateFiber(stackCommitSize, start, parameter);
}

QUARNEL_RUNTIME_LINK(BOOL, ConvertFiberToThread, L"kernel32.dll", (), ()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(BOOL, IsThreadAFiber, L"kernel32.dll", (), ()) {
    // What a thread's information block holds where no fiber was ever made: 0, or 0x1E00 on some systems.
    const uintptr_t fiber = reinterpret_cast<uintptr_t>(::GetCurrentFiber());
    // Any other value is taken as a fiber, so a thread that ConvertThreadToFiber turned into one
    // answers TRUE.
    return fiber != 0 && fiber != 0x1E00;
}

QUARNEL_RUNTIME_LINK(BOOL, GetQueuedCompletionStatusEx, L"kernel32.dll",
                     (HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count, PULONG removed, DWORD milliseconds,
                      BOOL alertable),
                     (port, entries, count, removed, milliseconds, alertable)) {
    if (removed)
        *removed = 0;
    // The emulation cannot wait alertably, and it needs room for one entry and a place to report
    // the count.
    if (alertable || count == 0 || entries == nullptr || removed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD bytes = 0;
    // GetQueuedCompletionStatus returns FALSE both when it removed no packet, leaving the
    // OVERLAPPED pointer null, and when it removed the packet of a failed operation. Only the
    // first case fails here, keeping the last error it set. Example: a timeout leaves lpOverlapped
    // null and returns FALSE with WAIT_TIMEOUT.
    if (!::GetQueuedCompletionStatus(port, &bytes, &entries[0].lpCompletionKey, &entries[0].lpOverlapped,
                                     milliseconds) &&
        entries[0].lpOverlapped == nullptr)
        return FALSE;
    // A packet was removed, whether its operation succeeded or not; its status stays in its OVERLAPPED.
    entries[0].dwNumberOfBytesTransferred = bytes;
    *removed = 1;
    // Only entries[0] is ever filled, so at most one packet comes back per call whatever count
    // allows.
    return TRUE;
}

QUARNEL_RUNTIME_LINK(BOOL, SetFileCompletionNotificationModes, L"kernel32.dll", (HANDLE handle, UCHAR flags),
                     (handle, flags)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(DWORD, FlsAlloc, L"kernel32.dll", (PFLS_CALLBACK_FUNCTION callback), (callback)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    // FLS_OUT_OF_INDEXES is FlsAlloc's failure value; the Get, Set and Free replacements below
    // fail the same way for any index.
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

// Not through QUARNEL_RUNTIME_LINK: a resolver that forwards is one frame more on the first capture wherever
// the compiler keeps its frame (unoptimised builds), so this one always keeps it and skips it.
static WORD RtlCaptureStackBackTraceResolver(DWORD framesToSkip, DWORD framesToCapture, void** backTrace,
                                             DWORD* backTraceHash) {
    // This resolver binds the same way as the others, but it calls the bound function itself and
    // returns the count, so its own frame is always there to be skipped.
    auto* capture = bindEntryPoint(RtlCaptureStackBackTrace, L"kernel32.dll", "RtlCaptureStackBackTrace",
                                   &Replacement::RtlCaptureStackBackTrace);
    // The extra frame to skip is this resolver's own. At the DWORD maximum, adding one would wrap
    // to zero, so that value is left as it is. Example: framesToSkip 2 becomes 3.
    const DWORD skip = framesToSkip < 0xFFFFFFFF ? framesToSkip + 1 : framesToSkip;
    const WORD count = capture(skip, framesToCapture, backTrace, backTraceHash);
    // Code after the call keeps it from becoming a jump, which would take this frame away.
    asm volatile("" ::: "memory");
    return count;
}
constinit RuntimeLink<WORD(DWORD, DWORD, void**, DWORD*)> RtlCaptureStackBackTrace{
    &RtlCaptureStackBackTraceResolver};
WORD Replacement::RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, void** backTrace,
                                           DWORD* backTraceHash) {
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

QUARNEL_RUNTIME_LINK(ULONG, RtlNtStatusToDosError, L"ntdll.dll", (NTSTATUS status), (status)) {
    // The code is returned rather than set, because the real function's result is itself a Win32
    // error code.
    return ERROR_CALL_NOT_IMPLEMENTED;
}

QUARNEL_RUNTIME_LINK(BOOL, SymFromAddr, L"dbghelp.dll",
                     (HANDLE process, DWORD64 address, DWORD64* displacement, PSYMBOL_INFO symbol),
                     (process, address, displacement, symbol)) {
    // Without dbghelp no symbol name or source line can be looked up.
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
    // As with the real function, failure comes back as the return value, and no last error is set.
    return ERROR_CALL_NOT_IMPLEMENTED;
}

namespace {

// The resolver's text form of a wide name, in a LocalAlloc block.
DWORD narrowName(const wchar_t* name, char** result) {
    *result = nullptr;
    // A null name stays null, which getaddrinfo accepts for a missing node or service; *result is
    // already null.
    if (name == nullptr)
        return 0;
    // The input length -1 makes the size include the terminating null. WC_ERR_INVALID_CHARS makes
    // a name with unpaired surrogates fail here, and that failure is reported as WSANO_RECOVERY.
    int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, nullptr, 0, nullptr, nullptr);
    if (size == 0)
        return WSANO_RECOVERY;
    *result = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<size_t>(size)));
    if (*result == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, *result, size, nullptr, nullptr);
    return 0;
}

DWORD wideName(const char* name, wchar_t** result) {
    // Unlike narrowName, no invalid-character flag is given, so bad UTF-8 from the resolver does
    // not fail the conversion.
    int size = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
    if (size == 0)
        return WSANO_RECOVERY;
    *result = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, static_cast<size_t>(size) * sizeof(wchar_t)));
    if (*result == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    ::MultiByteToWideChar(CP_UTF8, 0, name, -1, *result, size);
    return 0;
}

void freeNodes(PADDRINFOW list) {
    for (PADDRINFOW node = list; node != nullptr; node = node->ai_next) {
        LocalFree(node->ai_canonname);
        LocalFree(node->ai_addr);
    }
    // LocalFree ignores null, so names and addresses that copyResults never set are skipped. The
    // first node starts the single block that holds every node, so it is freed last and a null
    // list frees nothing.
    LocalFree(list);
}

// Copies the resolver's list into one block of wide nodes.
DWORD copyResults(const addrinfo* found, PADDRINFOW* result) {
    size_t count = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        ++count;
    if (count == 0)
        return 0;
    // LPTR zeroes the block, so every name and address pointer starts null and freeNodes can
    // release a list that was only partly built.
    PADDRINFOW nodes = static_cast<PADDRINFOW>(LocalAlloc(LPTR, count * sizeof(ADDRINFOW)));
    if (nodes == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    *result = nodes;
    size_t i = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next, ++i) {
        ADDRINFOW& node = nodes[i];
        node.ai_next = i + 1 < count ? &nodes[i + 1] : nullptr;
        node.ai_flags = a->ai_flags;
        node.ai_family = a->ai_family;
        node.ai_socktype = a->ai_socktype;
        node.ai_protocol = a->ai_protocol;
        node.ai_addrlen = a->ai_addrlen;
        // *result is already set, so an early return leaves the partial list for the caller to
        // free.
        node.ai_addr = static_cast<sockaddr*>(LocalAlloc(LMEM_FIXED, a->ai_addrlen));
        if (node.ai_addr == nullptr)
            return ERROR_NOT_ENOUGH_MEMORY;
        std::memcpy(node.ai_addr, a->ai_addr, a->ai_addrlen);
        if (a->ai_canonname != nullptr)
            if (DWORD error = wideName(a->ai_canonname, &node.ai_canonname))
                return error;
    }
    return 0;
}

}  // namespace

QUARNEL_RUNTIME_LINK(int, GetAddrInfoW, L"ws2_32.dll",
                     (const wchar_t* nodeName, const wchar_t* serviceName, const ADDRINFOW* hints,
                      PADDRINFOW* result),
                     (nodeName, serviceName, hints, result)) {
    // Hints may carry only flags, family, socket type and protocol; any other field that is set
    // fails with ERROR_INVALID_PARAMETER before *result is touched.
    if (result == nullptr || (hints != nullptr && (hints->ai_addrlen != 0 || hints->ai_canonname != nullptr ||
                                                   hints->ai_addr != nullptr || hints->ai_next != nullptr)))
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    char* node = nullptr;
    char* service = nullptr;
    // Each converted name is either a LocalAlloc block or null, and both are freed at the end on
    // every path.
    DWORD error = narrowName(nodeName, &node);
    if (error == 0)
        error = narrowName(serviceName, &service);
    if (error == 0) {
        addrinfo narrowHints{};
        if (hints != nullptr) {
            narrowHints.ai_flags = hints->ai_flags;
            narrowHints.ai_family = hints->ai_family;
            narrowHints.ai_socktype = hints->ai_socktype;
            narrowHints.ai_protocol = hints->ai_protocol;
        }
        addrinfo* found = nullptr;
        int status = ::getaddrinfo(node, service, hints ? &narrowHints : nullptr, &found);
        // errno is read right after the call, for the failures that getaddrinfo reports through
        // it.
        error = status == 0 ? 0 : Platform::wsaErrorFromGai(status, errno);
        if (error == 0)
            error = copyResults(found, result);
        // A copy that failed part-way leaves a partial list in *result; it is freed so the caller
        // gets null along with the error.
        if (error != 0 && *result != nullptr) {
            freeNodes(*result);
            *result = nullptr;
        }
        if (found != nullptr)
            ::freeaddrinfo(found);
        // The same code serves as both the last error and the return value.
        SetLastError(error);
    }
    LocalFree(node);
    LocalFree(service);
    return static_cast<int>(error);
}

// Frees lists in the layout copyResults builds: one block of nodes, with names and addresses
// allocated separately.
QUARNEL_RUNTIME_LINK(void, FreeAddrInfoW, L"ws2_32.dll", (PADDRINFOW list), (list)) { freeNodes(list); }

QUARNEL_RUNTIME_LINK(int, inet_pton, L"ws2_32.dll", (int family, const char* addressText, void* address),
                     (family, addressText, address)) {
    // Only IPv4 and IPv6 have a binary form of known size; any other family fails with -1.
    if (family != AF_INET && family != AF_INET6) {
        SetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = family;
    // AI_NUMERICHOST makes getaddrinfo only parse an address literal and never look a name up.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    switch (::getaddrinfo(addressText, nullptr, &hints, &result)) {
        case 0: break;
        case EAI_NONAME:
        case EAI_NODATA:
        // Text that is not an address of the family returns 0, inet_pton's answer for unparsable
        // input, while -1 is kept for errors.
        case EAI_ADDRFAMILY: SetLastError(WSAHOST_NOT_FOUND); return 0;
        case EAI_FAMILY: SetLastError(WSAEAFNOSUPPORT); return -1;
        case EAI_MEMORY: SetLastError(ERROR_NOT_ENOUGH_MEMORY); return -1;
        default: SetLastError(WSANO_RECOVERY); return -1;
    }
    SetLastError(ERROR_SUCCESS);
    // Copies the 4-byte IPv4 or 16-byte IPv6 address of the first result into the caller's buffer,
    // which must be at least that large.
    if (family == AF_INET)
        std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr, 4);
    else
        std::memcpy(address, &reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr, 16);
    ::freeaddrinfo(result);
    return 1;
}

QUARNEL_RUNTIME_LINK(HINTERNET, WinHttpOpen, L"winhttp.dll",
                     (LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags),
                     (agent, accessType, proxy, proxyBypass, flags)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

QUARNEL_RUNTIME_LINK(BOOL, WinHttpGetIEProxyConfigForCurrentUser, L"winhttp.dll",
                     (WINHTTP_CURRENT_USER_IE_PROXY_CONFIG * proxyConfig), (proxyConfig)) {
    // Without WinHTTP no proxy settings are read; every WinHTTP replacement here fails with
    // ERROR_CALL_NOT_IMPLEMENTED.
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(BOOL, WinHttpGetProxyForUrl, L"winhttp.dll",
                     (HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* autoProxyOptions,
                      WINHTTP_PROXY_INFO* proxyInfo),
                     (session, url, autoProxyOptions, proxyInfo)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(BOOL, WinHttpCloseHandle, L"winhttp.dll", (HINTERNET handle), (handle)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(BOOL, WinHttpGetDefaultProxyConfiguration, L"winhttp.dll", (WINHTTP_PROXY_INFO * proxyInfo),
                     (proxyInfo)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

QUARNEL_RUNTIME_LINK(BOOL, WinHttpDetectAutoProxyConfigUrl, L"winhttp.dll", (DWORD autoDetectFlags, LPWSTR* url),
                     (autoDetectFlags, url)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

}  // namespace Quarnel
