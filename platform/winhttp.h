#pragma once
// The records of the WinHTTP proxy-configuration calls. The calls themselves are reached only through the
// program's run-time bound entry points; while the platform realises none of them, "winhttp.dll" is missing
// and those entry points report ERROR_CALL_NOT_IMPLEMENTED, so proxy discovery finds no proxy.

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
