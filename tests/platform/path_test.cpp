/*
 * Checks how Windows paths become native ones. A drive letter is replaced by that drive's folder,
 * set with setDriveFolder or else defaulting under XDG_DATA_HOME. Separators, dot segments and
 * repeats are normalised, and the text becomes UTF-8. Network and device names, paths that climb
 * or embed a drive or stream, and unpaired surrogates are refused with a last-error code.
 */
#include "platform/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/error.h"
#include "support/peer_process.h"

TEST(NativePath, WindowsPathsMapUnderTheirDrivesFolder) {
    TestPeers::TempDir dir;
    const std::string drive = dir.file("drive-c");
    Platform::setDriveFolder(L'c', drive);
    // Drive letters match in either case, and the long-path prefix is dropped. A path rooted with
    // forward slashes passes through unchanged, "..", included, while relative or backslash-rooted
    // ones only have their separators turned.
    struct Case {
        const wchar_t* given;
        std::string expected;
    } cases[] = {
        {L"C:\\Users\\x\\file.txt", drive + "/Users/x/file.txt"},
        {L"c:/Users/x", drive + "/Users/x"},
        {L"\\\\?\\C:\\Users\\x", drive + "/Users/x"},
        {L"C:", drive},
        {L"C:\\", drive},
        {L"C:\\a\\.\\b\\\\c\\", drive + "/a/b/c"},
        {L"/tmp/plain/../posix", "/tmp/plain/../posix"},
        {L"relative\\name", "relative/name"},
        {L"\\rooted\\name", "/rooted/name"},
        {L"\u00e9t\u00e9\\\U0001F600", "\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        std::string native;
        ASSERT_TRUE(Platform::nativePath(c.given, native)) << GetLastError();
        EXPECT_EQ(native, c.expected);
    }
    struct stat info;
    EXPECT_EQ(::stat(drive.c_str(), &info), 0);  // a drive always exists
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Cleared with 'C' though it was set with 'c', relying on the same case-blind letter match.
    Platform::setDriveFolder(L'C', "");
}

TEST(NativePath, NetworkPathsAndBadTextAreRefused) {
    struct Case {
        std::wstring given;
        DWORD error;
    } cases[] = {
        {L"\\\\server\\share\\file", ERROR_BAD_PATHNAME},
        {L"\\\\?\\UNC\\server\\share", ERROR_BAD_PATHNAME},
        {L"\\\\.\\pipe\\name", ERROR_BAD_PATHNAME},
        // A recorded path never climbs, and names hold no drive: nothing may land outside its destination.
        {L"C:\\a\\..\\..\\..\\etc\\passwd", ERROR_BAD_PATHNAME},
        {L"\\\\?\\C:\\..\\x", ERROR_BAD_PATHNAME},
        {L"dest\\..\\..\\x", ERROR_BAD_PATHNAME},
        {L"dest\\C:\\Windows", ERROR_BAD_PATHNAME},
        {L"C:\\file.txt:stream", ERROR_BAD_PATHNAME},
        {std::wstring(L"bad") + wchar_t(0xD800), ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Case& c : cases) {
        std::string native;
        // Cleared first, so each expected code is known to come from this call.
        SetLastError(0);
        EXPECT_FALSE(Platform::nativePath(c.given.c_str(), native));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(NativePath, DefaultDriveFolderIsUnderTheUsersDataFolder) {
    TestPeers::TempDir dir;
    const char* old = getenv("XDG_DATA_HOME");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    std::string native;
    // Drive Q has no folder set, so it falls to the default under the data folder.
    ASSERT_TRUE(Platform::nativePath(L"Q:\\x", native));
    EXPECT_EQ(native, dir.path() + "/Restored drives/Q/x");
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    // Drops whatever folder drive Q took from the temporary data folder.
    Platform::setDriveFolder(L'Q', "");
}
