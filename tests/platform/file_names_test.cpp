/*
 * Checks that the Win32 file-name calls give Windows results on a POSIX file system. MoveFileW
 * refuses to overwrite. DeleteFileW refuses a folder but removes a link. RemoveDirectoryW refuses
 * a non-empty folder or a link. Attributes round-trip. Each test builds its files with a shell
 * command inside a temporary folder, then calls the wide APIs on converted paths. listFolder is
 * checked to mark links apart from folders and to refuse listing through a link.
 */
#include "platform/file_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/error.h"
#include "tests/support/peer_process.h"
#include "tests/support/wide_path.h"

using TestSupport::wide;

TEST(FileNames, RenameDeleteAndRemoveFollowWindows) {
    TestPeers::TempDir dir("platform-test");
    ASSERT_EQ(TestPeers::runShell(dir.path(), "echo a > a && echo b > b && mkdir d && touch d/x && mkdir e && "
                                              "ln -s e elink"),
              0);
    // MoveFileW without flags does not replace an existing target, whereas rename(2) would
    // overwrite b.
    EXPECT_FALSE(MoveFileW(wide(dir.file("a")).c_str(), wide(dir.file("b")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(DeleteFileW(wide(dir.file("d")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectoryW(wide(dir.file("d")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // elink is a symbolic link to a folder; it is refused as not a directory rather than followed
    // to remove its target.
    EXPECT_FALSE(RemoveDirectoryW(wide(dir.file("elink")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

    EXPECT_TRUE(DeleteFileW(wide(dir.file("elink")).c_str())) << "a link goes, its folder stays";
    struct stat st;
    EXPECT_EQ(stat(dir.file("e").c_str(), &st), 0);
    EXPECT_TRUE(MoveFileW(wide(dir.file("a")).c_str(), wide(dir.file("c")).c_str()));
    EXPECT_TRUE(RemoveDirectoryW(wide(dir.file("e")).c_str()));

    EXPECT_TRUE(SetFileAttributesW(wide(dir.file("c")).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(wide(dir.file("c")).c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(SetFileAttributesW(wide(dir.file("c")).c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(wide(dir.file("c")).c_str()), FILE_ATTRIBUTE_NORMAL);
}

TEST(FileNames, ListingTellsLinksFromFolders) {
    TestPeers::TempDir dir("platform-test");
    ASSERT_EQ(TestPeers::runShell(dir.path(), "mkdir sub && touch f && ln -s sub link"), 0);
    std::vector<Platform::FolderEntry> entries;
    ASSERT_TRUE(Platform::listFolder(wide(dir.path()).c_str(), entries));
    // Only the three entries the shell made are counted, so "." and ".." are not part of the
    // listing.
    ASSERT_EQ(entries.size(), 3u);
    for (const Platform::FolderEntry& entry : entries) {
        const bool folder = entry.name == L"sub", link = entry.name == L"link";
        EXPECT_EQ(entry.folder, folder) << entry.name;
        EXPECT_EQ(entry.link, link) << entry.name;
    }
    EXPECT_FALSE(Platform::listFolder(wide(dir.file("link")).c_str(), entries)) << "a link is not listed through";
    EXPECT_FALSE(Platform::listFolder(wide(dir.file("none")).c_str(), entries));
    // A missing folder reports ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}
