#pragma once
// System functions that older Windows versions lack, bound at run time: loadOptionalApis() looks each one
// up once into a process-wide pointer, which stays null when the system lacks the function or its library,
// and every caller tests the pointer and takes its fallback when it is null. Callers call
// loadOptionalApis() right before reading a pointer.

#include "platform/locale.h"
#include "platform/overlapped.h"
#include "platform/system_info.h"
#include "platform/types.h"
#include "platform/version.h"

namespace Ulvo {

typedef LONG GEOID;
typedef DWORD GEOTYPE;
typedef DWORD GEOCLASS;
typedef WORD LANGID;

namespace OptionalApi {
extern void (*GetNativeSystemInfo)(LPSYSTEM_INFO info);
extern BOOL (*GetProductInfo)(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, DWORD* productType);
extern GEOID (*GetUserGeoID)(GEOCLASS geoClass);
extern int (*GetGeoInfoW)(GEOID location, GEOTYPE geoType, LPWSTR data, int size, LANGID language);
extern BOOL (*SetProcessPreferredUILanguages)(DWORD flags, LPCWSTR languages, ULONG* numLanguages);
extern BOOL (*SetThreadPreferredUILanguages)(DWORD flags, LPCWSTR languages, ULONG* numLanguages);
extern BOOL (*GetUserPreferredUILanguages)(DWORD flags, ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize);
extern BOOL (*GetSystemPreferredUILanguages)(DWORD flags, ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize);
extern int (*GetUserDefaultLocaleName)(LPWSTR name, int size);
extern int (*GetSystemDefaultLocaleName)(LPWSTR name, int size);
extern ULONG (*RtlNtStatusToDosError)(NTSTATUS status);
}  // namespace OptionalApi

// Fills the pointers on first use; a later call returns at once. When kernel32 cannot be loaded nothing is
// kept, and the next call tries again. Safe from any thread.
void loadOptionalApis();

// The user's and the system's preferred UI languages by name (MUI_LANGUAGE_NAME), as the system calls
// take them; FALSE with ERROR_CALL_NOT_IMPLEMENTED (120) when the system lacks the call.
BOOL getUserPreferredUILanguages(ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize);
BOOL getSystemPreferredUILanguages(ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize);

// Non-zero on Windows 6.0 or later. The second form puts the question to the given version test in place of
// the system's VerifyVersionInfoW, so that the question can be tried against other systems.
int isVistaOrLater();
int isVistaOrLater(BOOL (*verifyVersionInfo)(LPOSVERSIONINFOEXW, DWORD, ULONGLONG));

}  // namespace Ulvo
