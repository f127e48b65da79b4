/*
 * Checks the Windows module functions the platform provides. System libraries load by full or
 * short name in any case. Their exports resolve, by exact name only, to the platform's own
 * functions. Unknown libraries, unknown names and null arguments fail with the Windows error
 * codes.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/stack_backtrace.h"

TEST(Module, SystemModulesExportWhatThePlatformRealises) {
    HMODULE kernel32 = LoadLibraryW(L"KERNEL32.DLL");
    ASSERT_NE(kernel32, nullptr);
    // The short, lowercase name finds the same module handle.
    EXPECT_EQ(LoadLibraryW(L"kernel32"), kernel32);
    FARPROC capture = GetProcAddress(kernel32, "RtlCaptureStackBackTrace");
    EXPECT_EQ(reinterpret_cast<void*>(capture), reinterpret_cast<void*>(&RtlCaptureStackBackTrace));
    EXPECT_TRUE(FreeLibrary(kernel32));

    // Cleared first, so the check proves that GetProcAddress set the code.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(kernel32, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Names are exact, as Windows' exports are.
    EXPECT_EQ(GetProcAddress(kernel32, "rtlcapturestackbacktrace"), nullptr);
}

TEST(Module, UnknownLibrariesAreMissing) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"nosuchlibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(nullptr, "RtlCaptureStackBackTrace"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
