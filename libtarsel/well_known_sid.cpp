#include "libtarsel/well_known_sid.h"

#include "platform/error.h"
#include "platform/local_memory.h"

#include <cstring>

SidHolder makeWellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = 0;
    if (CreateWellKnownSid(type, nullptr, nullptr, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return {};
    SidHolder sid(LocalAlloc(LPTR, size), [](void* memory) { LocalFree(memory); });
    if (!sid || !CreateWellKnownSid(type, nullptr, sid.get(), &size))
        return {};
    return sid;
}

void releaseSid(SidHolder& sid) {
    sid.reset();
}

bool equalSids(const SidHolder& a, const SidHolder& b) {
    if (a.get() == b.get())
        return true;
    if (!a || !b)
        return false;
    const DWORD length = GetLengthSid(a.get());
    return length == GetLengthSid(b.get()) && std::memcmp(a.get(), b.get(), length) == 0;
}
