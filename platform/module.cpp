/*
 * Serves a fixed set of five in-process modules in place of loading libraries from disk. Each
 * module is an entry in one function-local static array, built on the first call to systemModules
 * and kept for the process's life. A module's HMODULE is that entry's address. LoadLibraryW
 * matches a normalised name to an entry, GetProcAddress searches that entry's export list, and
 * FreeLibrary releases nothing for these modules.
 */
#include "platform/module.h"

#include <cstring>
#include <cwctype>
#include <string>

#include "platform/dbghelp.h"
#include "platform/completion_port.h"
#include "platform/error.h"
#include "platform/fiber.h"
#include "platform/locale.h"
#include "platform/overlapped.h"
#include "platform/resource.h"
#include "platform/stack_backtrace.h"
#include "platform/winhttp.h"
#include "platform/winsock.h"

namespace {

struct Export {
    const char* name;
    FARPROC function;
};

struct SystemModule {
    const wchar_t* name;
    const Export* exports;
    size_t count;
};

// Through void (*)(), which converts to any function type without a warning.
template <typename F>
FARPROC exported(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// The count is deduced from the array's bound, so the declared size of each list is the count
// GetProcAddress searches.
template <size_t N>
constexpr SystemModule systemModule(const wchar_t* name, const Export (&exports)[N]) {
    return SystemModule{name, exports, N};
}

// The Windows functions of each library that the platform realises. Listing a function here is what makes
// it available to the run-time bound entry points. Made on first use, since static initialisers of other
// files bind entry points.
struct SystemModules {
    // Each bound must equal its number of entries. A surplus slot would be zero-filled, and
    // GetProcAddress would pass its null name to strcmp, so adding a function means raising the
    // bound.
    const Export kernel32[15] = {
        {"CancelIoEx", exported(&CancelIoEx)},
        {"ConvertFiberToThread", exported(&ConvertFiberToThread)},
        {"CreateFiberEx", exported(&CreateFiberEx)},
        {"FlsAlloc", exported(&FlsAlloc)},
        {"FlsFree", exported(&FlsFree)},
        {"FlsGetValue", exported(&FlsGetValue)},
        {"FlsSetValue", exported(&FlsSetValue)},
        {"GetQueuedCompletionStatusEx", exported(&GetQueuedCompletionStatusEx)},
        {"GetSystemDefaultLocaleName", exported(&GetSystemDefaultLocaleName)},
        {"GetSystemPreferredUILanguages", exported(&GetSystemPreferredUILanguages)},
        {"GetUserDefaultLocaleName", exported(&GetUserDefaultLocaleName)},
        {"GetUserPreferredUILanguages", exported(&GetUserPreferredUILanguages)},
        {"IsThreadAFiber", exported(&IsThreadAFiber)},
        {"RtlCaptureStackBackTrace", exported(&RtlCaptureStackBackTrace)},
        {"SetFileCompletionNotificationModes", exported(&SetFileCompletionNotificationModes)},
    };
    const Export ntDll[1] = {
        {"RtlNtStatusToDosError", exported(&RtlNtStatusToDosError)},
    };
    const Export ws2_32[2] = {
        {"FreeAddrInfoW", exported(&FreeAddrInfoW)},
        {"GetAddrInfoW", exported(&GetAddrInfoW)},
    };
    const Export dbgHelp[5] = {
        {"SymFromAddr", exported(&SymFromAddr)},
        {"SymGetLineFromAddr64", exported(&SymGetLineFromAddr64)},
        {"SymInitialize", exported(&SymInitialize)},
        {"SymCleanup", exported(&SymCleanup)},
        {"SymSetOptions", exported(&SymSetOptions)},
    };
    const Export winHttp[5] = {
        {"WinHttpCloseHandle", exported(&WinHttpCloseHandle)},
        {"WinHttpDetectAutoProxyConfigUrl", exported(&WinHttpDetectAutoProxyConfigUrl)},
        {"WinHttpGetIEProxyConfigForCurrentUser", exported(&WinHttpGetIEProxyConfigForCurrentUser)},
        {"WinHttpGetProxyForUrl", exported(&WinHttpGetProxyForUrl)},
        {"WinHttpOpen", exported(&WinHttpOpen)},
    };
    const SystemModule modules[5] = {
        systemModule(L"kernel32.dll", kernel32),
        systemModule(L"dbghelp.dll", dbgHelp),
        systemModule(L"ntdll.dll", ntDll),
        systemModule(L"ws2_32.dll", ws2_32),
        systemModule(L"winhttp.dll", winHttp),
    };
};

const SystemModule (&systemModules())[5] {
    static const SystemModules instance;
    return instance.modules;
}

std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// Compares addresses only and never reads through the handle, so a pointer that is not one of
// these entries gives null.
const SystemModule* findModule(HMODULE module) {
    for (const SystemModule& m : systemModules())
        if (module == &m)
            return &m;
    return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The name is lower-cased before the extension test: "KERNEL32" becomes "kernel32.dll" and
    // "Kernel32.DLL" becomes "kernel32.dll". A name with any dot, even a trailing one as in
    // "kernel32.", gets no ".dll" and is not found.
    std::wstring name = lowerCase(fileName);
    if (name.find(L'.') == std::wstring::npos)
        name += L".dll";
    // Returns the first entry whose name matches. const is cast away only to fit the handle type,
    // and this file only compares the handle afterwards.
    for (const SystemModule& m : systemModules())
        if (name == m.name)
            return const_cast<SystemModule*>(&m);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
    const SystemModule* m = findModule(module);
    if (m != nullptr && procName != nullptr) {
        // strcmp makes the match exact and case-sensitive. A null module and a null name both
        // report ERROR_PROC_NOT_FOUND.
        for (size_t i = 0; i < m->count; ++i)
            if (std::strcmp(m->exports[i].name, procName) == 0)
                return m->exports[i].function;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    // A resource module is handed off first. For a system module nothing is released, so its
    // handle stays valid after freeing.
    if (Platform::freeResourceModule(module))
        return TRUE;
    if (findModule(module) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
