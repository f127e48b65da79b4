/*
 * Makes well-known SIDs in LocalAlloc memory owned by shared holders, and compares SIDs by their
 * bytes.
 */
#include "libtarsel/well_known_sid.h"
#include "libtarsel/system_queries.h"

#include "platform/error.h"
#include "platform/local_memory.h"

#include <cstring>

SidHolder makeWellKnownSid(int type) {
    DWORD size = 0;
    // The first call must fail with ERROR_INSUFFICIENT_BUFFER and report the size; success or any
    // other error gives an empty holder.
    if (Tarsel::CreateWellKnownSidFallback(type, nullptr, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return {};
    SidHolder sid(LocalAlloc(LPTR, size), [](void* memory) { LocalFree(memory); });
    if (!sid || !Tarsel::CreateWellKnownSidFallback(type, sid.get(), &size))
        return {};
    return sid;
}

void releaseSid(SidHolder& sid) {
    sid.reset();
}

DWORD GetLengthSid(const void* sid) {
    // Eight header bytes plus four for each sub-authority: a count of 2 gives 16 bytes.
    return 8 + 4 * static_cast<const BYTE*>(sid)[1];
}

bool equalSids(const SidHolder& a, const SidHolder& b) {
    if (a.get() == b.get())
        return true;
    if (!a || !b)
        return false;
    const DWORD length = GetLengthSid(a.get());
    return length == GetLengthSid(b.get()) && std::memcmp(a.get(), b.get(), length) == 0;
}
