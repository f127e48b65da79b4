#pragma once
// The temporary folder and temporary file names. A temporary file is always created exclusively and
// private to the user (mkstemp), never by guessing a free name.

#include "platform/types.h"

// $TMPDIR when it names an absolute folder, else "/tmp", with a trailing "/". Returns the length written
// (without the terminator), or the size needed (with it) when the buffer is too small.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

// Creates a new, empty file in the folder whose name starts with the prefix (the whole prefix, not only
// its first three characters), and writes its path into tempFileName, which holds MAX_PATH characters:
// the folder as given, a separator in the folder's own style, then the name. Returns a non-zero number.
// Only unique = 0 (create the file) is supported; other values fail with ERROR_NOT_SUPPORTED. A missing
// folder fails with ERROR_PATH_NOT_FOUND, a path longer than MAX_PATH with ERROR_BUFFER_OVERFLOW (and no
// file is left behind), a prefix with a separator with ERROR_INVALID_PARAMETER.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);
