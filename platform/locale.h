#pragma once
// Locales and user-interface languages under their Windows names, from the POSIX locale settings:
// - the user's default locale is LC_ALL, else LANG ("ja_JP.UTF-8" reads as "ja-JP", "sr_RS@latin" as
//   "sr-Latn-RS"); "C", "POSIX" or nothing usable reads as "en-US", as every Windows user has a locale;
// - the user's preferred UI languages are LANGUAGE's list ("pt_BR:pt") when the messages locale (LC_ALL,
//   else LC_MESSAGES, else LANG) is a real one, else that locale alone; "en-US" for the "C" locale
//   (gettext ignores LANGUAGE there too);
// - the system's locale and UI language come from LANG in /etc/default/locale or /etc/locale.conf.
// Locale identifiers (LCIDs) and their ISO codes come from one built-in table of Windows locales. Every
// name here is plain ASCII, so a count of characters is a count of UTF-16 units as well.

#include <string>

#include "platform/types.h"

typedef DWORD LCID;
typedef DWORD LCTYPE;
typedef BOOL (*LOCALE_ENUMPROCW)(LPWSTR localeString);

constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_CUSTOM_DEFAULT = 0x0C00;
constexpr LCID LOCALE_CUSTOM_UNSPECIFIED = 0x1000;

constexpr LCTYPE LOCALE_SISO639LANGNAME = 0x59;
constexpr LCTYPE LOCALE_SISO3166CTRYNAME = 0x5A;

constexpr DWORD LCID_INSTALLED = 1;
constexpr DWORD LCID_SUPPORTED = 2;

constexpr DWORD MUI_LANGUAGE_ID = 0x4;
constexpr DWORD MUI_LANGUAGE_NAME = 0x8;

constexpr int LOCALE_NAME_MAX_LENGTH = 85;

// The table's identifier of the user's or the system's default locale; LOCALE_CUSTOM_DEFAULT for a locale
// the table lacks.
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();

// The default locale's name with its terminator into `name` of `size` characters; returns the characters
// written, terminator included, or 0 with ERROR_INSUFFICIENT_BUFFER (too small) or ERROR_INVALID_PARAMETER.
int GetUserDefaultLocaleName(LPWSTR name, int size);
int GetSystemDefaultLocaleName(LPWSTR name, int size);

// LOCALE_SISO639LANGNAME and LOCALE_SISO3166CTRYNAME of a table locale, of a neutral identifier (a primary
// language alone), or of LOCALE_USER_DEFAULT / LOCALE_SYSTEM_DEFAULT. A size of 0 asks for the size needed;
// returns the characters written, terminator included, or 0 with ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_PARAMETER (unknown locale, null buffer) or ERROR_INVALID_FLAGS (another kind of data).
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);

// Calls `proc` with each table locale as 8 hexadecimal digits ("00000409") until it returns FALSE.
// ERROR_INVALID_FLAGS for flags other than LCID_INSTALLED or LCID_SUPPORTED.
BOOL EnumSystemLocalesW(LOCALE_ENUMPROCW proc, DWORD flags);

// MUI_LANGUAGE_NAME only (else ERROR_INVALID_PARAMETER): the languages as a list of zero-terminated names
// ended by one more zero. A null buffer asks for the size in *bufferSize; a small one fails with
// ERROR_INSUFFICIENT_BUFFER and the size needed in *bufferSize.
BOOL GetUserPreferredUILanguages(DWORD flags, ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize);
BOOL GetSystemPreferredUILanguages(DWORD flags, ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize);

namespace Platform {

// The Windows name of a POSIX locale ("ja_JP.UTF-8" -> "ja-JP"); false for "C", "POSIX" and text that is
// not a locale.
bool localeNameFromPosix(const std::string& posix, std::wstring& name);

// The table's name of an LCID ("en-US", "sr-Latn-CS"); false when the table lacks it.
bool tableLocaleName(LCID locale, std::wstring& name);

}  // namespace Platform
