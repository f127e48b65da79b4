#pragma once
// The Windows version test. This platform realises the interfaces of Windows 6.1 with service pack 1
// (build 7601): the newer calls that the program binds at run time (locale names, preferred UI languages)
// are here, so the version test lets the program take its newer code paths.

#include "platform/types.h"

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

constexpr DWORD VER_MINORVERSION = 0x01;
constexpr DWORD VER_MAJORVERSION = 0x02;
constexpr DWORD VER_BUILDNUMBER = 0x04;
constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;

constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;

constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

// Records the comparison for one field of the type mask (3 bits per field, at the field's bit number).
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);

// Compares this system's version with the asked one, field by field of the type mask; the major version,
// minor version and service-pack major and minor are compared as one version number under the condition
// of the most significant of them, as Windows does. FALSE with ERROR_OLD_WIN_VERSION when the system does
// not satisfy the test; ERROR_INVALID_PARAMETER for a null record, an empty or unknown type mask, or a
// field without a condition.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW versionInfo, DWORD typeMask, ULONGLONG conditionMask);
