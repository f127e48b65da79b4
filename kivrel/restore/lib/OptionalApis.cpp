/*
 * Looks up optional kernel32 and ntdll functions once, under a lock, into process-wide pointers.
 * It exposes wrappers for the preferred UI language calls that fail with
 * ERROR_CALL_NOT_IMPLEMENTED when the call is missing. A Windows 6.0 version test takes an
 * injectable verifier. The wrappers call loadOptionalApis() before each pointer read, so they work
 * from a cold start.
 */
#include "kivrel/restore/lib/OptionalApis.h"

#include <mutex>

#include "platform/error.h"
#include "platform/module.h"
#include "platform/version.h"

namespace Ulvo {

namespace OptionalApi {
// Each pointer stays null until loadOptionalApis() runs, and after it whenever the system lacks
// the name.
void (*GetNativeSystemInfo)(LPSYSTEM_INFO) = nullptr;
BOOL (*GetProductInfo)(DWORD, DWORD, DWORD, DWORD, DWORD*) = nullptr;
GEOID (*GetUserGeoID)(GEOCLASS) = nullptr;
int (*GetGeoInfoW)(GEOID, GEOTYPE, LPWSTR, int, LANGID) = nullptr;
BOOL (*SetProcessPreferredUILanguages)(DWORD, LPCWSTR, ULONG*) = nullptr;
BOOL (*SetThreadPreferredUILanguages)(DWORD, LPCWSTR, ULONG*) = nullptr;
BOOL (*GetUserPreferredUILanguages)(DWORD, ULONG*, LPWSTR, ULONG*) = nullptr;
BOOL (*GetSystemPreferredUILanguages)(DWORD, ULONG*, LPWSTR, ULONG*) = nullptr;
int (*GetUserDefaultLocaleName)(LPWSTR, int) = nullptr;
int (*GetSystemDefaultLocaleName)(LPWSTR, int) = nullptr;
ULONG (*RtlNtStatusToDosError)(NTSTATUS) = nullptr;
}  // namespace OptionalApi

namespace {

// Once set, the table counts as loaded. The lock makes the pointers written by the first caller visible
// to every later one on other threads.
std::mutex g_mutex;
HMODULE g_kernel32 = nullptr;

template <typename F>
void bind(HMODULE module, const char* name, F*& pointer) {
    // GetProcAddress yields null for a missing name, so the pointer becomes null rather than
    // keeping an earlier value.
    pointer = reinterpret_cast<F*>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

void loadOptionalApis() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_kernel32 != nullptr) return;
    // The handle is kept for the process, so every bound pointer stays callable.
    HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
    if (kernel32 == nullptr) return;
    using namespace OptionalApi;
    bind(kernel32, "GetNativeSystemInfo", GetNativeSystemInfo);
    bind(kernel32, "GetProductInfo", GetProductInfo);
    bind(kernel32, "GetUserGeoID", GetUserGeoID);
    bind(kernel32, "GetGeoInfoW", GetGeoInfoW);
    bind(kernel32, "SetProcessPreferredUILanguages", SetProcessPreferredUILanguages);
    bind(kernel32, "SetThreadPreferredUILanguages", SetThreadPreferredUILanguages);
    bind(kernel32, "GetUserPreferredUILanguages", GetUserPreferredUILanguages);
    bind(kernel32, "GetSystemPreferredUILanguages", GetSystemPreferredUILanguages);
    bind(kernel32, "GetUserDefaultLocaleName", GetUserDefaultLocaleName);
    bind(kernel32, "GetSystemDefaultLocaleName", GetSystemDefaultLocaleName);
    // A missing ntdll leaves only RtlNtStatusToDosError null and still marks the table loaded.
    if (HMODULE ntdll = LoadLibraryW(L"ntdll.dll")) bind(ntdll, "RtlNtStatusToDosError", RtlNtStatusToDosError);
    // Set only after every bind, so the early return above implies the table is complete.
    g_kernel32 = kernel32;
}

BOOL getUserPreferredUILanguages(ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize) {
    loadOptionalApis();
    if (OptionalApi::GetUserPreferredUILanguages == nullptr) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    // MUI_LANGUAGE_NAME asks for names, not numeric language IDs.
    return OptionalApi::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, numLanguages, buffer, bufferSize);
}

BOOL getSystemPreferredUILanguages(ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize) {
    loadOptionalApis();
    if (OptionalApi::GetSystemPreferredUILanguages == nullptr) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    return OptionalApi::GetSystemPreferredUILanguages(MUI_LANGUAGE_NAME, numLanguages, buffer, bufferSize);
}

int isVistaOrLater() { return isVistaOrLater(VerifyVersionInfoW); }

// Asks for major 6, minor 0, service pack 0, each compared greater-or-equal. The verifier's result
// is returned unchanged.
int isVistaOrLater(BOOL (*verifyVersionInfo)(LPOSVERSIONINFOEXW, DWORD, ULONGLONG)) {
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 0;
    version.wServicePackMajor = 0;
    ULONGLONG conditions = 0;
    // Each VerSetConditionMask call adds one field's condition to the accumulated mask.
    conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return verifyVersionInfo(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, conditions);
}

}  // namespace Ulvo
