#pragma once
// System queries of the library that stand in for calls older systems lack: the version test, the volume
// path-name query, well-known SIDs built from their text, and the machine's paging (swap) files.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"

namespace Tarsel {

// Never: this system is no Windows 2000.
bool IsWindows2000();

// This platform has no volume path-name query: FALSE with ERROR_PROC_NOT_FOUND, so callers take their
// fall-back as on a system without the call.
BOOL GetVolumePathNamesForVolumeNameOptional(LPCWSTR volumeName, LPWSTR buffer, DWORD bufferLength,
                                             DWORD* returnLength);

// The binary SID of a well-known type (see the table in the source) in the caller's buffer; *size is set to
// the SID's length. FALSE with ERROR_INVALID_PARAMETER (no size), ERROR_CALL_NOT_IMPLEMENTED (a type not
// served) or ERROR_INSUFFICIENT_BUFFER; TRUE with the last error 0.
BOOL CreateWellKnownSidFallback(int type, void* sid, DWORD* size);

// Hands the path of every swap file of the machine (from /proc/swaps; swap partitions are no files) to
// the callback until it returns false. False with ERROR_BADKEY when the list cannot be read.
bool EnumPagingFiles(const std::function<bool(const std::wstring& path)>& callback);
// The same over a swap list in /proc/swaps form, for a caller that has one.
bool EnumPagingFilesIn(const std::string& swapsPath, const std::function<bool(const std::wstring& path)>& callback);

}  // namespace Tarsel
