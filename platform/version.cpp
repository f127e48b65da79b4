/*
 * Answers version tests against fixed values: version 6.1, service pack 1.0 and build 7601.
 * VerSetConditionMask packs a 3-bit condition for each field at three times the field's bit
 * number. VerifyVersionInfoW reads those conditions back, compares major, minor and service pack
 * as one number, and compares the build number on its own under its own condition.
 */
#include "platform/version.h"

#include "platform/error.h"

namespace {

constexpr DWORD kMajor = 6, kMinor = 1, kBuild = 7601, kServicePackMajor = 1, kServicePackMinor = 0;

// The index of the highest set bit: 0x01 gives 0 and 0x20 gives 5, so the condition for
// VER_SERVICEPACKMAJOR sits at bits 15 to 17.
int bitNumber(DWORD bit) {
    int n = 0;
    while (bit > 1) {
        bit >>= 1;
        ++n;
    }
    return n;
}

BYTE conditionOf(ULONGLONG conditionMask, DWORD field) {
    return BYTE((conditionMask >> (3 * bitNumber(field))) & 7);
}

bool satisfies(int comparison, BYTE condition) {
    switch (condition) {
        case VER_EQUAL: return comparison == 0;
        case VER_GREATER: return comparison > 0;
        case VER_GREATER_EQUAL: return comparison >= 0;
        case VER_LESS: return comparison < 0;
        case VER_LESS_EQUAL: return comparison <= 0;
    }
    // Zero (no condition) and the values 6 and 7 satisfy nothing.
    return false;
}

int compare(DWORD mine, DWORD asked) { return mine < asked ? -1 : mine > asked ? 1 : 0; }

}  // namespace

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    // Exactly one field bit is accepted; otherwise the mask comes back unchanged. VER_MAJORVERSION
    // (0x02) with VER_GREATER_EQUAL (3) ORs in 3 << 3 = 0x18.
    if (typeMask == 0 || (typeMask & (typeMask - 1)) != 0) return conditionMask;
    return conditionMask | (ULONGLONG(condition & 7) << (3 * bitNumber(typeMask)));
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask) {
    constexpr DWORD known = VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER | VER_SERVICEPACKMAJOR |
                            VER_SERVICEPACKMINOR;
    if (info == nullptr || typeMask == 0 || (typeMask & ~known) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The version fields, most significant first, as one number.
    const struct {
        DWORD field, mine, asked;
    } fields[] = {
        {VER_MAJORVERSION, kMajor, info->dwMajorVersion},
        {VER_MINORVERSION, kMinor, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, kServicePackMajor, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, kServicePackMinor, info->wServicePackMinor},
    };
    BYTE condition = 0;
    int comparison = 0;
    // The condition is the first one set among the requested fields, and the comparison is the
    // first field that differs. Asking for 6.2 under VER_GREATER_EQUAL: major 6 equals 6, then
    // minor 1 < 2 gives -1, so the test fails with ERROR_OLD_WIN_VERSION.
    for (const auto& f : fields) {
        if (!(typeMask & f.field)) continue;
        if (condition == 0) condition = conditionOf(conditionMask, f.field);
        if (comparison == 0) comparison = compare(f.mine, f.asked);
    }
    bool ok = true;
    if (condition != 0) ok = satisfies(comparison, condition);
    if (typeMask & VER_BUILDNUMBER) {
        BYTE c = conditionOf(conditionMask, VER_BUILDNUMBER);
        if (c == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        ok = ok && satisfies(compare(kBuild, info->dwBuildNumber), c);
    }
    if (condition == 0 && (typeMask & ~VER_BUILDNUMBER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ok) SetLastError(ERROR_OLD_WIN_VERSION);
    return ok ? TRUE : FALSE;
}
