// Run-time bound system functions: found when the system has them, null when it lacks them.
#include "kivrel/restore/lib/OptionalApis.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/error.h"

using namespace Ulvo;

// loadOptionalApis must run before the pointers are read; it binds the calls this system provides
// and leaves the ones it lacks null.
TEST(OptionalApis, BindsWhatTheSystemHasAndLeavesTheRestNull) {
    loadOptionalApis();
    EXPECT_NE(OptionalApi::GetUserPreferredUILanguages, nullptr);
    EXPECT_NE(OptionalApi::GetSystemPreferredUILanguages, nullptr);
    EXPECT_NE(OptionalApi::GetUserDefaultLocaleName, nullptr);
    EXPECT_NE(OptionalApi::GetSystemDefaultLocaleName, nullptr);
    EXPECT_NE(OptionalApi::RtlNtStatusToDosError, nullptr);
    // This system has none of these; callers take their fallbacks.
    EXPECT_EQ(OptionalApi::GetNativeSystemInfo, nullptr);
    EXPECT_EQ(OptionalApi::GetProductInfo, nullptr);
    EXPECT_EQ(OptionalApi::GetUserGeoID, nullptr);
    EXPECT_EQ(OptionalApi::GetGeoInfoW, nullptr);
    EXPECT_EQ(OptionalApi::SetProcessPreferredUILanguages, nullptr);
    EXPECT_EQ(OptionalApi::SetThreadPreferredUILanguages, nullptr);

    // A second load leaves an already bound pointer as it was.
    auto before = OptionalApi::GetUserDefaultLocaleName;
    loadOptionalApis();
    EXPECT_EQ(OptionalApi::GetUserDefaultLocaleName, before);
}

TEST(OptionalApis, FirstUseFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // The elements are int rather than bool because std::vector<bool> packs bits, and threads
    // writing neighbouring elements would then write the same byte.
    std::vector<int> found(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&found, i] {
            ULONG count = 0, size = 0;
            // Each thread makes the wrapper's first call at about the same moment; a null buffer
            // asks only for the needed size, and each thread must succeed and report a size above
            // one.
            found[i] = getUserPreferredUILanguages(&count, nullptr, &size) && size > 1;
        });
    for (std::thread& t : threads) t.join();
    for (int f : found) EXPECT_TRUE(f);
}

TEST(OptionalApis, WrappersReportAMissingCall) {
    loadOptionalApis();
    auto saved = OptionalApi::GetSystemPreferredUILanguages;
    // With the pointer nulled the wrapper behaves as on a system without the call; clearing the
    // last error first shows the wrapper itself sets ERROR_CALL_NOT_IMPLEMENTED when it returns
    // false.
    OptionalApi::GetSystemPreferredUILanguages = nullptr;
    ULONG count = 0, size = 0;
    SetLastError(0);
    EXPECT_FALSE(getSystemPreferredUILanguages(&count, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    // With the saved pointer back, the same wrapper succeeds again and reports one language.
    OptionalApi::GetSystemPreferredUILanguages = saved;
    EXPECT_TRUE(getSystemPreferredUILanguages(&count, nullptr, &size));
    EXPECT_EQ(count, 1u);
}

namespace {

// A system of this version answering VerifyVersionInfoW as Windows does: the asked fields, most significant
// first, compared as one number under the condition of the first of them.
OSVERSIONINFOEXW g_emulated = {};

// Each row holds a type flag, that flag's bit position (the condition mask keeps three bits of
// condition per position) and the emulated and asked values. The condition comes from the first
// asked field and the comparison from the first asked field that differs, so 5.2 with service pack
// 2 against 6.0 with service pack 0 gives -1 at the major version, and the later fields no longer
// count.
BOOL emulatedVerifyVersionInfo(LPOSVERSIONINFOEXW asked, DWORD typeMask, ULONGLONG conditions) {
    const struct {
        DWORD field, bit, mine, asked;
    } fields[] = {
        {VER_MAJORVERSION, 1, g_emulated.dwMajorVersion, asked->dwMajorVersion},
        {VER_MINORVERSION, 0, g_emulated.dwMinorVersion, asked->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, 5, g_emulated.wServicePackMajor, asked->wServicePackMajor},
        {VER_SERVICEPACKMINOR, 4, g_emulated.wServicePackMinor, asked->wServicePackMinor},
    };
    int condition = 0, comparison = 0;
    for (const auto& f : fields) {
        if (!(typeMask & f.field)) continue;
        if (condition == 0) condition = int((conditions >> (3 * f.bit)) & 7);
        if (comparison == 0 && f.mine != f.asked) comparison = f.mine < f.asked ? -1 : 1;
    }
    // A call that asks no field has no condition, which is reported as a test failure.
    switch (condition) {
        case VER_EQUAL: return comparison == 0;
        case VER_GREATER: return comparison > 0;
        case VER_GREATER_EQUAL: return comparison >= 0;
        case VER_LESS: return comparison < 0;
        case VER_LESS_EQUAL: return comparison <= 0;
        default: ADD_FAILURE() << "no condition"; return FALSE;
    }
}

}  // namespace

// The version test put to systems on both sides of 6.0, and to this one, which reports 6.1 with service
// pack 1.
TEST(OptionalApis, ThisSystemIsVistaOrLater) {
    const struct {
        DWORD major, minor;
        WORD servicePack;
        bool later;
    } systems[] = {{5, 2, 2, false}, {5, 1, 3, false}, {6, 0, 0, true}, {6, 0, 2, true},
                   {6, 1, 1, true},  {6, 3, 0, true},  {10, 0, 0, true}, {4, 9, 9, false}};
    // Only the major, minor and service-pack major versions are set; the service-pack minor keeps
    // its initial zero.
    for (const auto& s : systems) {
        g_emulated.dwMajorVersion = s.major;
        g_emulated.dwMinorVersion = s.minor;
        g_emulated.wServicePackMajor = s.servicePack;
        EXPECT_EQ(isVistaOrLater(emulatedVerifyVersionInfo) != 0, s.later) << s.major << "." << s.minor;
    }
    // Without an argument the check runs against the real system.
    EXPECT_NE(isVistaOrLater(), 0);
}
