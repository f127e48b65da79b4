#pragma once
// Copies of registry key trees.

#include "platform/registry.h"

#include <string>

// Copies the source key's values and/or sub-keys (recursively, with the same choices) to the destination,
// which is created. An existing destination is ERROR_ALREADY_EXISTS unless allowed. A copy that fails into a
// destination this call created takes that destination away again. This registry keeps no per-key security
// descriptors, so the security information asks for nothing more. Returns a Windows error code.
DWORD copyRegistryKey(HKEY sourceRoot, const std::wstring& sourceSubKey, HKEY destinationRoot,
                      const std::wstring& destinationSubKey, DWORD securityInformation, DWORD keyOptions,
                      bool copySubKeys, bool copyValues, bool allowExisting);
