/*
 * Builds the binary form of a few well-known SIDs from a fixed table that gives each type's
 * authority byte and sub-authorities. CreateWellKnownSid is called twice: first without a buffer
 * to learn the size, then with one. GetLengthSid reads the size back from the count byte.
 */
#include "platform/security_identifier.h"
#include "platform/error.h"

#include <cstring>
#include <initializer_list>

namespace {

struct KnownSid {
    WELL_KNOWN_SID_TYPE type;
    BYTE authority;
    std::initializer_list<DWORD> subAuthorities;
};

const KnownSid knownSids[] = {
    {WinNullSid, 0, {0}},
    {WinWorldSid, 1, {0}},
    {WinLocalSid, 2, {0}},
    {WinCreatorOwnerSid, 3, {0}},
    {WinCreatorGroupSid, 3, {1}},
    {WinAuthenticatedUserSid, 5, {11}},
    {WinLocalSystemSid, 5, {18}},
    {WinLocalServiceSid, 5, {19}},
    {WinNetworkServiceSid, 5, {20}},
    {WinBuiltinDomainSid, 5, {32}},
    {WinBuiltinAdministratorsSid, 5, {32, 544}},
    {WinBuiltinUsersSid, 5, {32, 545}},
    {WinBuiltinGuestsSid, 5, {32, 546}},
    {WinBuiltinPowerUsersSid, 5, {32, 547}},
    {WinBuiltinBackupOperatorsSid, 5, {32, 551}},
};

}  // namespace

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size) {
    const KnownSid* known = nullptr;
    // Types are unique in the table, so at most one entry matches.
    for (const KnownSid& entry : knownSids)
        if (entry.type == type)
            known = &entry;
    if (!known || domainSid || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Eight header bytes plus four per sub-authority, e.g. Administrators {32, 544} needs 16.
    const DWORD needed = 8 + 4 * static_cast<DWORD>(known->subAuthorities.size());
    if (!sid || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    BYTE* out = static_cast<BYTE*>(sid);
    std::memset(out, 0, needed);
    out[0] = 1;
    out[1] = static_cast<BYTE>(known->subAuthorities.size());
    // The 48-bit authority is big-endian and every table value is below 256, so only its last byte
    // is set.
    out[7] = known->authority;
    BYTE* next = out + 8;
    for (DWORD value : known->subAuthorities) {
        for (int i = 0; i < 4; ++i)
            *next++ = static_cast<BYTE>(value >> (8 * i));
    }
    *size = needed;
    return TRUE;
}

DWORD GetLengthSid(PSID sid) {
    // Trusts byte 1 of the caller's buffer; nothing here checks it.
    return 8 + 4 * static_cast<const BYTE*>(sid)[1];
}
