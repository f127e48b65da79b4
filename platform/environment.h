#pragma once
// The process environment as one wide-character block: "NAME=value" entries, each ending with a zero, and
// one more zero after the last. The block is a snapshot; Linux keeps the environment as bytes, so entries
// are read as UTF-8, and an entry that is not valid UTF-8 has no wide form and is left out.

#include "platform/types.h"

typedef wchar_t* LPWCH;

// NULL with ERROR_NOT_ENOUGH_MEMORY when the block cannot be made.
LPWCH GetEnvironmentStringsW();

// Frees a block from GetEnvironmentStringsW; FALSE with ERROR_INVALID_PARAMETER for null.
BOOL FreeEnvironmentStringsW(LPWCH block);
