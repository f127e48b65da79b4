/*
 * Covers SystemWrapper's file operations on a temporary tree: deleting and replacing read-only
 * files, sizes, regex listings, and folder creation and removal with a callback per path. It also
 * checks how the two exception types build their messages.
 */
#include "libtarsel/system_wrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "libtarsel/ulvo_exception.h"
#include "tests/support/peer_process.h"
#include "tests/support/wide_path.h"

using namespace Tarsel;
using TestSupport::wide;

TEST(SystemWrapper, DeletesAndMovesOverReadOnlyFiles) {
    TestPeers::TempDir dir("libtarsel-test");
    SystemWrapper system;
    const std::string locked = dir.file("locked");
    TestPeers::writeFile(locked, "x");
    // Mode 0444 leaves the file read-only, and deleteFile still removes it.
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    system.deleteFile(wide(locked));
    EXPECT_FALSE(system.fileExists(wide(locked)));
    system.deleteFile(wide(locked));  // a missing file is no failure
    // An empty path is accepted without an exception.
    system.deleteFile(L"");

    TestPeers::writeFile(dir.file("new"), "new");
    TestPeers::writeFile(dir.file("old"), "old");
    ASSERT_EQ(chmod(dir.file("old").c_str(), 0444), 0);
    system.moveFile(wide(dir.file("new")), wide(dir.file("old")));
    EXPECT_EQ(TestPeers::readFile(dir.file("old")), "new");
    // listFiles returns bare names, and only old is left after new was moved onto it.
    EXPECT_EQ(system.listFiles(wide(dir.path()), L".*"), std::vector<std::wstring>{L"old"});
}

TEST(SystemWrapper, SizesListsAndFolders) {
    TestPeers::TempDir dir("libtarsel-test");
    SystemWrapper system;
    ASSERT_EQ(TestPeers::runShell(dir.path(), "mkdir -p t/sub && printf 12345 > t/a1.log && printf 123 > t/b.log && "
                                                "printf 12 > t/sub/.hidden && ln -s nowhere t/sub/dangling"),
              0);
    const std::wstring tree = wide(dir.file("t"));
    std::vector<std::wstring> unreadable;
    // 5 + 3 + 2 bytes make 10. The hidden file counts, while the dangling link cannot be read and
    // is listed in unreadable instead.
    EXPECT_EQ(system.getDirSize(tree, &unreadable), 10);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_NE(unreadable[0].find(L"dangling"), std::wstring::npos);
    // A missing folder gives -1, and a null list is allowed.
    EXPECT_EQ(system.getDirSize(wide(dir.file("none")), nullptr), -1);

    EXPECT_EQ(system.listFiles(tree, L"a.*\\.log"), std::vector<std::wstring>{L"a1.log"});
    EXPECT_EQ(system.getFileSize(wide(dir.file("t/a1.log"))), 5u);
    EXPECT_THROW(system.getFileSize(wide(dir.file("t/none"))), UlvoSysErrorException);

    system.createDirectory(tree + L"/x/y");
    EXPECT_TRUE(system.dirExists(tree + L"/x/y"));
    EXPECT_FALSE(system.fileExists(tree + L"/x/y"));
    std::vector<std::wstring> removed;
    // The trailing backslash is accepted. Seven entries lie below t (two logs, sub with its two, x
    // and y), and with t itself they make the eight reports.
    system.removeDirectory(tree + L"\\", [&](const std::wstring& path) { removed.push_back(path); });
    EXPECT_FALSE(system.dirExists(tree));
    EXPECT_EQ(removed.size(), 8u);
    EXPECT_GT(system.getFreeDiskSpace(wide(dir.path())), 0u);
}

TEST(UlvoException, FormatsItsMessage) {
    // The arguments fill printf-style placeholders: a wide string for %s and an unsigned for %d.
    UlvoException e(L"Error creating directory %s, LongMkDir returned %d.", std::wstring(L"/x"), 5u);
    EXPECT_EQ(e.message(), L"Error creating directory /x, LongMkDir returned 5.");
    EXPECT_STREQ(e.what(), "Error creating directory /x, LongMkDir returned 5.");
    SetLastError(ERROR_ACCESS_DENIED);
    // The error code is taken from the last error when the exception is built, and " Error: " plus
    // further text follows the message.
    UlvoSysErrorException s(L"Unable to delete file %s", std::wstring(L"\u00e4"));
    EXPECT_EQ(s.errorCode(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(s.message().rfind(L"Unable to delete file \u00e4 Error: ", 0), 0u);
    // what() gives UTF-8, so ä appears as the bytes C3 A4. rfind at position 0 tests only the
    // prefix.
    EXPECT_EQ(std::string(s.what()).rfind("Unable to delete file \xc3\xa4 Error: ", 0), 0u);
}
