#pragma once
// System functions that some systems lack, reached through process-wide entry points that bind on first use.
// Each entry point is called exactly as the system function of its name is; inside namespace Quarnel its
// name hides the global function. The first call loads the function's library and looks the function up;
// when the system lacks it, the entry point holds the replacement in Quarnel::Replacement from then on.
// Replacements report ERROR_CALL_NOT_IMPLEMENTED (120) or do the documented fallback, and each caller tests
// for that and takes its own fallback path.

#include <atomic>
#include <utility>

#include "platform/completion_port.h"
#include "platform/dbghelp.h"
#include "platform/fiber.h"
#include "platform/overlapped.h"
#include "platform/types.h"
#include "platform/winhttp.h"
#include "platform/winsock.h"

namespace Quarnel {

// A function pointer that any thread may call while another binds it: it is read and written atomically.
// It starts at the entry point's resolver. A copy holds the function bound at the time, and assigning
// installs another one (tests put stand-ins here).
template <typename Signature>
class RuntimeLink;

template <typename Result, typename... Arguments>
class RuntimeLink<Result(Arguments...)> {
public:
    typedef Result Function(Arguments...);

    constexpr explicit RuntimeLink(Function* resolver) : m_function(resolver) {}
    RuntimeLink(const RuntimeLink& other) : m_function(other.load()) {}
    RuntimeLink& operator=(const RuntimeLink& other) {
        store(other.load());
        return *this;
    }
    RuntimeLink& operator=(Function* function) {
        store(function);
        return *this;
    }

    // Inlined in every build, so that a stack capture made through it shows no frame of its own.
    __attribute__((always_inline)) Result operator()(Arguments... arguments) const {
        return load()(std::forward<Arguments>(arguments)...);
    }

    Function* load() const { return m_function.load(std::memory_order_acquire); }
    void store(Function* function) { m_function.store(function, std::memory_order_release); }

private:
    std::atomic<Function*> m_function;
};

}  // namespace Quarnel

#define QUARNEL_RUNTIME_LINK_DECLARATION(Result, Name, Parameters) \
    extern RuntimeLink<Result Parameters> Name;                    \
    namespace Replacement {                                        \
    Result Name Parameters;                                        \
    }

// Types of the entry points that no system here provides; only their replacements run.
typedef enum _STREAM_INFO_LEVELS { FindStreamInfoStandard, FindStreamInfoMaxInfoLevel } STREAM_INFO_LEVELS;
typedef struct _WIN32_FIND_STREAM_DATA {
    LARGE_INTEGER StreamSize;
    WCHAR cStreamName[260 + 36];
} WIN32_FIND_STREAM_DATA;
struct _IP_ADAPTER_ADDRESSES_LH;
typedef _IP_ADAPTER_ADDRESSES_LH* PIP_ADAPTER_ADDRESSES;

namespace Quarnel {

// kernel32.dll
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, CancelIoEx, (HANDLE handle, LPOVERLAPPED overlapped))
// Replacement: CreateFiber with the commit size as the stack size; reserve size and flags are ignored.
QUARNEL_RUNTIME_LINK_DECLARATION(LPVOID, CreateFiberEx,
                                 (size_t stackCommitSize, size_t stackReserveSize, DWORD flags,
                                  LPFIBER_START_ROUTINE start, LPVOID parameter))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, ConvertFiberToThread, ())
// Replacement: true when the running fiber (GetCurrentFiber) is neither 0 nor 0x1E00.
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, IsThreadAFiber, ())
// Replacement: removes one packet with GetQueuedCompletionStatus; the entry's Internal field is not filled
// in. Alertable waits, a capacity of 0 and missing pointers fail with ERROR_INVALID_PARAMETER.
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, GetQueuedCompletionStatusEx,
                                 (HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count, PULONG removed,
                                  DWORD milliseconds, BOOL alertable))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, SetFileCompletionNotificationModes, (HANDLE handle, UCHAR flags))
// Replacement: FLS_OUT_OF_INDEXES.
QUARNEL_RUNTIME_LINK_DECLARATION(DWORD, FlsAlloc, (PFLS_CALLBACK_FUNCTION callback))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, FlsFree, (DWORD index))
QUARNEL_RUNTIME_LINK_DECLARATION(LPVOID, FlsGetValue, (DWORD index))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, FlsSetValue, (DWORD index, LPVOID value))
// Replacement: 0 frames.
QUARNEL_RUNTIME_LINK_DECLARATION(WORD, RtlCaptureStackBackTrace,
                                 (DWORD framesToSkip, DWORD framesToCapture, void** backTrace, DWORD* backTraceHash))
// Replacement: INVALID_HANDLE_VALUE. Nothing in the system calls it.
QUARNEL_RUNTIME_LINK_DECLARATION(HANDLE, FindFirstStreamW,
                                 (LPCWSTR fileName, STREAM_INFO_LEVELS infoLevel, LPVOID findStreamData, DWORD flags))
// Nothing in the system calls it.
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, FindNextStreamW, (HANDLE findStream, LPVOID findStreamData))

// ntdll.dll
// Replacement: 120 for every status, the last error left alone.
QUARNEL_RUNTIME_LINK_DECLARATION(ULONG, RtlNtStatusToDosError, (NTSTATUS status))

// dbghelp.dll
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, SymFromAddr,
                                 (HANDLE process, DWORD64 address, DWORD64* displacement, PSYMBOL_INFO symbol))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, SymGetLineFromAddr64,
                                 (HANDLE process, DWORD64 address, DWORD* displacement, PIMAGEHLP_LINE64 line))

// iphlpapi.dll
// Replacement: returns 120 and leaves the last error alone. Nothing in the system calls it.
QUARNEL_RUNTIME_LINK_DECLARATION(ULONG, GetAdaptersAddresses,
                                 (ULONG family, ULONG flags, LPVOID reserved, PIP_ADAPTER_ADDRESSES addresses,
                                  ULONG* sizePointer))

// ws2_32.dll
// Replacement: resolves through getaddrinfo with names converted to UTF-8, and builds the wide list in one
// LocalAlloc block (with each node's address and canonical name in blocks of their own), which only the
// FreeAddrInfoW replacement frees. Hints must have no address length, canonical name, address or next node
// (else 87). Returns a Windows Sockets code, also set as the last error once the resolver has run.
QUARNEL_RUNTIME_LINK_DECLARATION(int, GetAddrInfoW,
                                 (const wchar_t* nodeName, const wchar_t* serviceName, const ADDRINFOW* hints,
                                  PADDRINFOW* result))
QUARNEL_RUNTIME_LINK_DECLARATION(void, FreeAddrInfoW, (PADDRINFOW list))
// Replacement: parses a numeric address of family AF_INET or AF_INET6 with getaddrinfo. 1 with the address
// stored (4 or 16 bytes), 0 when the text is no address of that family, -1 with WSAEAFNOSUPPORT for another
// family or another Windows Sockets error. Nothing in the system calls it.
QUARNEL_RUNTIME_LINK_DECLARATION(int, inet_pton, (int family, const char* addressText, void* address))

// winhttp.dll; every replacement reports 120.
QUARNEL_RUNTIME_LINK_DECLARATION(HINTERNET, WinHttpOpen,
                                 (LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, WinHttpGetIEProxyConfigForCurrentUser,
                                 (WINHTTP_CURRENT_USER_IE_PROXY_CONFIG * proxyConfig))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, WinHttpGetProxyForUrl,
                                 (HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* autoProxyOptions,
                                  WINHTTP_PROXY_INFO* proxyInfo))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, WinHttpCloseHandle, (HINTERNET handle))
// Nothing in the system calls these two.
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, WinHttpGetDefaultProxyConfiguration, (WINHTTP_PROXY_INFO * proxyInfo))
QUARNEL_RUNTIME_LINK_DECLARATION(BOOL, WinHttpDetectAutoProxyConfigUrl, (DWORD autoDetectFlags, LPWSTR* url))

}  // namespace Quarnel

#undef QUARNEL_RUNTIME_LINK_DECLARATION
