/*
 * Checks that GetEnvironmentStringsW gives each variable as a wide "name=value" entry decoded from
 * UTF-8, and that freeing the block follows the Win32 rules. The entries helper copies the block
 * into a vector and frees it, so each test works on a snapshot taken at the moment of the call.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/error.h"

namespace {

std::vector<std::wstring> entries() {
    std::vector<std::wstring> result;
    LPWCH block = GetEnvironmentStringsW();
    EXPECT_NE(block, nullptr);
    // The block is a run of null-terminated strings that ends with an empty one, so stepping past
    // each string and its terminator stops at the second null in a row.
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
        result.push_back(entry);
    EXPECT_TRUE(FreeEnvironmentStringsW(block));
    return result;
}

bool contains(const std::vector<std::wstring>& list, const std::wstring& entry) {
    for (const std::wstring& e : list)
        if (e == entry)
            return true;
    return false;
}

}  // namespace

TEST(EnvironmentBlock, HoldsTheEnvironmentAsWideEntries) {
    setenv("QUARNEL_ENV_TEST_PLAIN", "a=b", 1);
    // Valid UTF-8 with multi-byte sequences; the wide entry expected below holds the same text
    // decoded.
    setenv("QUARNEL_ENV_TEST_WIDE", "caf\xc3\xa9 \xf0\x9f\x98\x80", 1);
    setenv("QUARNEL_ENV_TEST_BAD", "caf\xe9", 1);
    // Setting an error first shows that a successful read of the environment leaves the last error
    // untouched.
    SetLastError(ERROR_ACCESS_DENIED);
    std::vector<std::wstring> list = entries();
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(contains(list, L"QUARNEL_ENV_TEST_PLAIN=a=b"));
    EXPECT_TRUE(contains(list, L"QUARNEL_ENV_TEST_WIDE=caf\u00e9 \U0001F600"));
    // Not valid UTF-8, so it has no wide form.
    for (const std::wstring& e : list)
        EXPECT_NE(e.rfind(L"QUARNEL_ENV_TEST_BAD=", 0), 0u);
    unsetenv("QUARNEL_ENV_TEST_PLAIN");
    unsetenv("QUARNEL_ENV_TEST_WIDE");
    unsetenv("QUARNEL_ENV_TEST_BAD");
    // A fresh snapshot must reflect the unsetenv calls, so the block is rebuilt from the current
    // environment on each call.
    EXPECT_FALSE(contains(entries(), L"QUARNEL_ENV_TEST_PLAIN=a=b"));
}

TEST(EnvironmentBlock, FreeingNullFails) {
    EXPECT_FALSE(FreeEnvironmentStringsW(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
