#pragma once
// Well-known security identifiers in their binary form: revision 1, the sub-authority count, the 48-bit
// identifier authority (big-endian), then each 32-bit sub-authority (little-endian).

#include "platform/types.h"

typedef void* PSID;

enum WELL_KNOWN_SID_TYPE {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinCreatorGroupSid = 4,
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinDomainSid = 25,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinGuestsSid = 28,
    WinBuiltinPowerUsersSid = 29,
    WinBuiltinBackupOperatorsSid = 33,
};

constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

// Writes the SID of the type into the buffer. With a buffer too small (or none) fails with
// ERROR_INSUFFICIENT_BUFFER and sets *size to the bytes needed; ERROR_INVALID_PARAMETER for a type this
// machine does not know or a domain SID (no type here needs one).
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size);

// The SID's length in bytes from its sub-authority count.
DWORD GetLengthSid(PSID sid);
