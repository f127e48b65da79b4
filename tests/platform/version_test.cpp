// The version test, against a system of Windows 6.1 with service pack 1 (build 7601).
#include "platform/version.h"

#include <gtest/gtest.h>

#include "platform/error.h"

// Against the 6.1 sp1 system, 5.9.9 passes VER_GREATER_EQUAL because major 6 above 5 settles it,
// while a field-by-field check would fail on minor 1 against 9. Likewise 6.1.0 fails VER_EQUAL
// only through the service pack 1 against 0.
TEST(VerifyVersionInfoW, ComparesTheVersionAsOneNumber) {
    // The type mask names the three fields that the condition mask must cover.
    const DWORD kVersion = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
    struct Case {
        DWORD major, minor;
        WORD servicePack;
        BYTE condition;
        bool satisfied;
    } cases[] = {
        {6, 0, 0, VER_GREATER_EQUAL, true},  {5, 2, 0, VER_GREATER_EQUAL, true},
        {6, 1, 1, VER_GREATER_EQUAL, true},  {6, 1, 2, VER_GREATER_EQUAL, false},
        {6, 2, 0, VER_GREATER_EQUAL, false}, {5, 9, 9, VER_GREATER_EQUAL, true},  // not field by field
        {6, 1, 1, VER_EQUAL, true},          {6, 1, 0, VER_EQUAL, false},
        {6, 2, 0, VER_LESS, true},           {6, 1, 1, VER_LESS, false},
        {6, 1, 0, VER_GREATER, true},        {6, 1, 1, VER_LESS_EQUAL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " sp" << c.servicePack << " op "
                                        << int(c.condition));
        OSVERSIONINFOEXW version = {};
        version.dwOSVersionInfoSize = sizeof version;
        version.dwMajorVersion = c.major;
        version.dwMinorVersion = c.minor;
        version.wServicePackMajor = c.servicePack;
        // Each field gets the case's operator, so the operator applies to the
        // major.minor.servicepack triple as a whole.
        ULONGLONG conditions = 0;
        for (DWORD field : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR})
            conditions = VerSetConditionMask(conditions, field, c.condition);
        // With the error cleared first, the ERROR_OLD_WIN_VERSION check can only pass if this call
        // set it.
        SetLastError(0);
        // Comparing with FALSE turns the BOOL into a bool that can be matched against satisfied.
        EXPECT_EQ(VerifyVersionInfoW(&version, kVersion, conditions) != FALSE, c.satisfied);
        if (!c.satisfied) {
            EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
        }
    }
}

TEST(VerifyVersionInfoW, BuildNumberAndBadArguments) {
    OSVERSIONINFOEXW version = {};
    // The system build 7601 meets VER_EQUAL. Build 9200 then fails VER_GREATER_EQUAL.
    version.dwBuildNumber = 7601;
    EXPECT_TRUE(VerifyVersionInfoW(&version, VER_BUILDNUMBER,
                                   VerSetConditionMask(0, VER_BUILDNUMBER, VER_EQUAL)));
    version.dwBuildNumber = 9200;
    EXPECT_FALSE(VerifyVersionInfoW(&version, VER_BUILDNUMBER,
                                    VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));

    // A null info pointer fails with ERROR_INVALID_PARAMETER even though a condition is set for
    // the field asked about.
    EXPECT_FALSE(VerifyVersionInfoW(nullptr, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, 3)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(VerifyVersionInfoW(&version, VER_MAJORVERSION, 0));  // no condition given
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Given two field bits in one call, VerSetConditionMask adds nothing, so the mask built from
    // zero stays zero.
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION | VER_MINORVERSION, VER_EQUAL), 0u);
}
