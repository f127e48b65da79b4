#pragma once
// FindFirstFileW for the callers that ask about one path (no wildcards): whether it exists and its
// attributes. As on Windows, a path that ends with a separator or names a volume root ("C:\", "/")
// matches nothing. Paths are taken as platform/path.h describes.

#include "platform/file.h"
#include "platform/types.h"

// The members this platform fills.
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// A search handle, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_INVALID_NAME (a wildcard) or the path's own error.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);

// FALSE with ERROR_INVALID_HANDLE for anything but a search handle.
BOOL FindClose(HANDLE findFile);
