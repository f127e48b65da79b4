#pragma once
// WinHTTP's proxy-configuration calls, realised on Linux: the user's settings come from the environment
// and the desktop's proxy settings (platform/winhttp_settings.h), PAC scripts run in a sandboxed
// JavaScript engine (platform/pac.h), and automatic detection looks for the WPAD script in DNS
// (platform/winhttp_network.h). The program reaches these calls through its run-time bound entry points,
// which find them in the "winhttp.dll" system module.
//
// Every call may block its thread (a process to read the desktop settings, DNS, a script download, a
// script run); they are thread-safe. Failures return FALSE or NULL and set the last error.

#include <cstddef>

#include "platform/types.h"

typedef LPVOID HINTERNET;

typedef struct {
    BOOL fAutoDetect;
    LPWSTR lpszAutoConfigUrl;
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
} WINHTTP_CURRENT_USER_IE_PROXY_CONFIG;

typedef struct {
    DWORD dwFlags;
    DWORD dwAutoDetectFlags;
    LPCWSTR lpszAutoConfigUrl;
    LPVOID lpvReserved;
    DWORD dwReserved;
    BOOL fAutoLogonIfChallenged;
} WINHTTP_AUTOPROXY_OPTIONS;

typedef struct {
    DWORD dwAccessType;
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
} WINHTTP_PROXY_INFO;

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x2;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;

constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

// The global heap, where WinHTTP's strings are allocated; the caller frees them with GlobalFree. Only fixed
// blocks exist, as in the local heap.
HANDLE GlobalAlloc(UINT flags, size_t bytes);
// NULL on success; a null handle is accepted.
HANDLE GlobalFree(HANDLE memory);

// A session for proxy look-ups; the access type, proxy and bypass arguments are accepted and not used
// (discovery never goes through a proxy). NULL with ERROR_NOT_ENOUGH_MEMORY.
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags);
// Closes a session; FALSE with ERROR_INVALID_HANDLE for anything else.
BOOL WinHttpCloseHandle(HINTERNET handle);

// The user's settings: automatic detection, PAC address, manual proxy list ("scheme=host:port;...") and
// bypass list (";"-separated host patterns), each string NULL when not set. Settings that cannot be read are
// no settings (direct connections), as on a machine where the user never set any.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig);

// Runs the PAC script named by the options (or the one automatic detection finds) for the URL. Access type
// NO_PROXY for "DIRECT", else NAMED_PROXY with the script's proxies as a list; SOCKS proxies become
// "socks=" entries, and a "DIRECT" after proxies is dropped. Failures: ERROR_INVALID_HANDLE,
// ERROR_INVALID_PARAMETER, ERROR_WINHTTP_INVALID_URL, ERROR_WINHTTP_UNRECOGNIZED_SCHEME,
// ERROR_WINHTTP_AUTODETECTION_FAILED, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT,
// ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT (a script that fails, answers nothing usable or overruns its time).
BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* autoProxyOptions,
                           WINHTTP_PROXY_INFO* proxyInfo);

// The address of the WPAD script: "http://wpad.<domain>/wpad.dat" for the first of the machine's domain and
// its parents (down to two labels) where that name resolves. Only the DNS method exists here, since DHCP
// options are not visible to a user program. ERROR_WINHTTP_AUTODETECTION_FAILED when nothing is found,
// ERROR_INVALID_PARAMETER without the DNS flag or a result pointer.
BOOL WinHttpDetectAutoProxyConfigUrl(DWORD autoDetectFlags, LPWSTR* url);
