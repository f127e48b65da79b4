// Run-time bound system functions: found when the system has them, null when it lacks them.
#include "kivrel/restore/lib/OptionalApis.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/error.h"

using namespace Ulvo;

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

    auto before = OptionalApi::GetUserDefaultLocaleName;
    loadOptionalApis();
    EXPECT_EQ(OptionalApi::GetUserDefaultLocaleName, before);
}

TEST(OptionalApis, FirstUseFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> found(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&found, i] {
            ULONG count = 0, size = 0;
            found[i] = getUserPreferredUILanguages(&count, nullptr, &size) && size > 1;
        });
    for (std::thread& t : threads) t.join();
    for (int f : found) EXPECT_TRUE(f);
}

TEST(OptionalApis, WrappersReportAMissingCall) {
    loadOptionalApis();
    auto saved = OptionalApi::GetSystemPreferredUILanguages;
    OptionalApi::GetSystemPreferredUILanguages = nullptr;
    ULONG count = 0, size = 0;
    SetLastError(0);
    EXPECT_FALSE(getSystemPreferredUILanguages(&count, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    OptionalApi::GetSystemPreferredUILanguages = saved;
    EXPECT_TRUE(getSystemPreferredUILanguages(&count, nullptr, &size));
    EXPECT_EQ(count, 1u);
}

TEST(OptionalApis, ThisSystemIsVistaOrLater) { EXPECT_NE(isVistaOrLater(), 0); }
