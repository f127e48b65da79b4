#pragma once
// The system's message text for a Windows or Windows Sockets error code.

#include <cstdarg>

#include "platform/types.h"

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

// Only system messages are known (FORMAT_MESSAGE_FROM_SYSTEM must be given; source and arguments are not
// used; any language is English). The text ends with "\r\n" as Windows' does. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really a char** that receives a block to free with LocalFree,
// and size is the least number of characters to allocate; otherwise the text and its terminator must fit
// into size characters. Returns the text's length without the terminator, or 0 with the last error set:
// ERROR_MR_MID_NOT_FOUND for a code without text, ERROR_INVALID_PARAMETER for other kinds of source,
// ERROR_INSUFFICIENT_BUFFER, ERROR_NOT_ENOUGH_MEMORY.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer, DWORD size,
                     va_list* arguments);
