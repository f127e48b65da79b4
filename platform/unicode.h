#pragma once
// Conversions between UTF-8 and wide text under their Windows names. Only the UTF-8 code page exists
// here. A wide character is 32 bits on Linux, so wide text is UTF-32: a character the Windows form
// writes as a surrogate pair is one wchar_t here, and a surrogate value on its own is invalid text.
//
// Both functions behave as their Windows namesakes do for CP_UTF8: a count of -1 means zero-terminated
// input (the terminator is converted and counted); an output size of 0 asks for the size needed; invalid
// input becomes U+FFFD unless the "invalid chars" flag is given, in which case the call fails with
// ERROR_NO_UNICODE_TRANSLATION. Other failures: ERROR_INVALID_PARAMETER (bad pointers or counts, a code
// page other than CP_UTF8, default-character arguments), ERROR_INVALID_FLAGS (a flag CP_UTF8 does not
// take), ERROR_INSUFFICIENT_BUFFER. A failing call returns 0 and sets the last error; success leaves the
// last error alone.

#include "platform/types.h"

constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByteStr, int multiByteCount,
                        wchar_t* wideCharStr, int wideCharCount);

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* wideCharStr, int wideCharCount,
                        char* multiByteStr, int multiByteCount, const char* defaultChar, BOOL* usedDefaultChar);
