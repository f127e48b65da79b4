#pragma once
// The Encrypting File System's raw-file calls. Linux has no EFS: an "encrypted" file here is an ordinary
// file carrying the encrypted-file marker, an extended attribute. Its raw form, which ReadEncryptedFileRaw
// hands out and WriteEncryptedFileRaw takes back, is a header with the file's user extended attributes
// followed by the file's bytes, so that a raw read followed by a raw write gives an identical file with
// its marker.
//
// Raw layout (numbers little-endian): the 8 bytes "EFSRAW01"; 32-bit flags (bit 0: a directory); 32-bit
// attribute count; per attribute a 16-bit name length, the name, a 32-bit value length and the value;
// then the file's bytes up to the end.
//
// An import writes into a private temporary file beside the destination (mode 0600, as befits a file only
// its owner could read) and moves it into place only when the import callback reports the end of the
// data, so a cancelled or failed import leaves no partial file behind.

#include "platform/types.h"

typedef unsigned char* PBYTE;
typedef void* PVOID;
typedef ULONG* PULONG;

// Export: receives `ulLength` bytes at `pbData`; a non-zero result ends the export with that result.
typedef DWORD (*PFE_EXPORT_FUNC)(PBYTE pbData, PVOID pvCallbackContext, ULONG ulLength);
// Import: fills up to `*ulLength` bytes at `pbData` and sets `*ulLength` to the count (0: no more data);
// a non-zero result ends the import with that result.
typedef DWORD (*PFE_IMPORT_FUNC)(PBYTE pbData, PVOID pvCallbackContext, PULONG ulLength);

constexpr ULONG CREATE_FOR_IMPORT = 1;
constexpr ULONG CREATE_FOR_DIR = 2;
constexpr ULONG OVERWRITE_HIDDEN = 4;

// Each returns ERROR_SUCCESS or a Windows error code. Paths are taken as the platform's file functions
// take them (Windows paths of a backed-up machine included).
DWORD OpenEncryptedFileRawW(LPCWSTR lpFileName, ULONG ulFlags, PVOID* pvContext);
DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC pfExportCallback, PVOID pvCallbackContext, PVOID pvContext);
DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC pfImportCallback, PVOID pvCallbackContext, PVOID pvContext);
void CloseEncryptedFileRaw(PVOID pvContext);

namespace Platform {

// The extended attribute that marks a file or folder as encrypted.
constexpr const char* ENCRYPTED_FILE_MARKER = "user.efs.encrypted";

// Bytes the system offers or hands over per callback.
constexpr ULONG EFS_RAW_CHUNK_SIZE = 65536;

}  // namespace Platform
