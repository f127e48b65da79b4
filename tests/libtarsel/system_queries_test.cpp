/*
 * Exercises the fallback SID builder's buffer rules, reading swap files from a swaps table, and
 * the volume-path and version queries, which report absence here.
 */
#include "libtarsel/system_queries.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "tests/support/peer_process.h"

using namespace Tarsel;

TEST(WellKnownSid, BinaryFormAndBufferRules) {
    uint8_t buffer[32] = {};
    DWORD size = 4;
    // A 4-byte buffer is too small, so the call fails and writes the 12 bytes needed into size.
    // The retry then uses that size.
    EXPECT_FALSE(CreateWellKnownSidFallback(22, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 12u);
    ASSERT_TRUE(CreateWellKnownSidFallback(22, buffer, &size));
    // Success also resets the last error.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size),
              (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}));  // S-1-5-18

    size = sizeof buffer;
    ASSERT_TRUE(CreateWellKnownSidFallback(26, buffer, &size));  // S-1-5-32-544
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size),
              (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}));

    // The fallback does not build type 25. A null size pointer fails even for type 22, which works
    // otherwise.
    EXPECT_FALSE(CreateWellKnownSidFallback(25, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_FALSE(CreateWellKnownSidFallback(22, buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PagingFiles, SwapFilesOnlyAndTheCallbackStops) {
    TestPeers::TempDir dir("libtarsel-test");
    // The rows follow the kernel's swaps layout. The partition row is skipped, and \040 is the
    // octal escape for a space in a file name.
    TestPeers::writeFile(dir.file("swaps"),
                         "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                         "/dev/sda2                               partition\t999420\t\t0\t\t-2\n"
                         "/swap\\040file                           file\t\t102396\t\t0\t\t-3\n"
                         "/second.swap                            file\t\t102396\t\t0\t\t-4\n");
    std::vector<std::wstring> files;
    ASSERT_TRUE(EnumPagingFilesIn(dir.file("swaps"), [&](const std::wstring& path) {
        files.push_back(path);
        return true;
    }));
    EXPECT_EQ(files, (std::vector<std::wstring>{L"/swap file", L"/second.swap"}));

    files.clear();
    // Returning false stops the walk after the first swap file.
    EnumPagingFilesIn(dir.file("swaps"), [&](const std::wstring& path) {
        files.push_back(path);
        return false;
    });
    EXPECT_EQ(files.size(), 1u);
    // A table that cannot be opened gives false with ERROR_BADKEY.
    EXPECT_FALSE(EnumPagingFilesIn(dir.file("none"), [](const std::wstring&) { return true; }));
    EXPECT_EQ(GetLastError(), ERROR_BADKEY);
}

TEST(SystemQueries, NoVolumePathNameQueryHere) {
    wchar_t buffer[8];
    DWORD length = 0;
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameOptional(L"\\\\?\\Volume{x}\\", buffer, 8, &length));
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(IsWindows2000());
}
