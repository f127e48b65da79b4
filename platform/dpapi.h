#pragma once
// Data protection: CryptProtectData seals data for the current user, CryptUnprotectData opens it again.
// The seal is AES-256-GCM under the user's master key, 32 random bytes kept in
// $XDG_CONFIG_HOME/UlvoOxbrae/protection.key (0600, in a 0700 folder), made on first use. Every scope flag
// seals for the user alone: there is no machine-wide key, so that nothing sealed is readable by another
// user of the machine. A value sealed under another master key fails with NTE_BAD_KEY_STATE, a damaged
// one with ERROR_INVALID_DATA; the last error is set on failure.

#include "platform/types.h"

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} DATA_BLOB;

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;

// The output's data is allocated with LocalAlloc; the caller frees it with LocalFree. Optional entropy is
// bound into the seal and must be given again to open it. Descriptions and prompts are not kept.
BOOL CryptProtectData(const DATA_BLOB* dataIn, LPCWSTR description, const DATA_BLOB* entropy, void* reserved,
                      void* prompt, DWORD flags, DATA_BLOB* dataOut);
BOOL CryptUnprotectData(const DATA_BLOB* dataIn, LPWSTR* description, const DATA_BLOB* entropy, void* reserved,
                        void* prompt, DWORD flags, DATA_BLOB* dataOut);
