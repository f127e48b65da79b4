#pragma once
// Shared holders of well-known SIDs. Copies of a holder share one SID; the last one frees it.

#include "platform/types.h"

#include <memory>

typedef std::shared_ptr<void> SidHolder;

// Well-known SID types the library asks for.
constexpr int WinLocalSystemSid = 22;
constexpr int WinLocalServiceSid = 23;
constexpr int WinNetworkServiceSid = 24;
constexpr int WinBuiltinAdministratorsSid = 26;
constexpr int WinBuiltinUsersSid = 27;
constexpr int WinBuiltinBackupOperatorsSid = 33;

// The SID of the type, or an empty holder when it cannot be made.
SidHolder makeWellKnownSid(int type);
// Drops this holder's reference.
void releaseSid(SidHolder& sid);
// A SID's length in bytes, from its sub-authority count.
DWORD GetLengthSid(const void* sid);
// Same memory (also both empty), else same length and bytes; false when only one is empty.
bool equalSids(const SidHolder& a, const SidHolder& b);
