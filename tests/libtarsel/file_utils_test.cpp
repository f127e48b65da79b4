/*
 * Tests file helpers: CRC-32C over published vectors, in one call or in pieces, and
 * removeDirectoryTree, which deletes bottom-up and reports each removed path. Links inside the
 * tree are removed but never followed. A stop requested on a LibraryThread before it starts cuts
 * short both the tree removal and interruptibleSleep. SystemWrapper::moveFile must put a read-only
 * target back untouched when the move fails, and FileReplaceGuard must do nothing where no file
 * exists.
 */
#include "libtarsel/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "libtarsel/library_thread.h"
#include "libtarsel/string_utils.h"
#include "libtarsel/system_wrapper.h"
#include "libtarsel/ulvo_exception.h"
#include "platform/file.h"
#include "tests/support/peer_process.h"
#include "tests/support/wide_path.h"

using namespace Tarsel;
using TestSupport::wide;

namespace {

// crc32cUpdate carries a running value without the final inversion, so the caller starts it at
// 0xFFFFFFFF and inverts at the end. That is why the pieced-up check below can pass one value
// through two calls.
uint32_t crc32c(const std::vector<uint8_t>& data) {
    uint32_t value = 0xFFFFFFFF;
    crc32cUpdate(value, data.data(), data.size());
    return ~value;
}

// lstat looks at a link itself, not its target, so a removed link no longer counts even while its
// target is still there.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Only the owner's write bit is tested; chmod 0444 clears it.
bool writable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR);
}

}  // namespace

// The iSCSI test vectors of RFC 3720, appendix B.4.
TEST(Crc32c, MatchesTheIscsiVectors) {
    std::vector<uint8_t> increasing(32), decreasing(32);
    for (int i = 0; i < 32; ++i) {
        increasing[i] = uint8_t(i);
        decreasing[i] = uint8_t(31 - i);
    }
    std::vector<uint8_t> readCommand = {
        0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18,
        0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        std::vector<uint8_t> data;
        uint32_t crc;
    } cases[] = {
        {std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
        {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
        {increasing, 0x46DD794E},
        {decreasing, 0x113FDB5C},
        {readCommand, 0xD9963A56},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crc32c(c.data), c.crc);

    // Fed in pieces, the running value gives the same result.
    uint32_t value = 0xFFFFFFFF;
    // The split at 17 bytes is uneven on purpose, and the second call carries on from the value
    // the first left.
    crc32cUpdate(value, readCommand.data(), 17);
    crc32cUpdate(value, readCommand.data() + 17, readCommand.size() - 17);
    EXPECT_EQ(~value, 0xD9963A56u);
}

TEST(RemoveDirectoryTree, ReportsBottomUpAndLeavesWhatLinksPointAt) {
    TestPeers::TempDir dir("libtarsel-test");
    const std::string tree = dir.file("tree");
    const std::string canary = dir.file("canary");
    // The canary folder lies outside the tree. dirlink points at the folder and filelink at a file
    // in it, so any following of a link would show as a missing canary/inner/keep.
    ASSERT_EQ(TestPeers::runShell(dir.path(), "mkdir -p tree/a/b canary/inner && echo 1 > tree/a/b/f1 && "
                                                "echo 2 > tree/a/f2 && echo 3 > tree/f3 && echo c > canary/inner/keep && "
                                                "ln -s ../canary tree/a/dirlink && ln -s ../canary/inner/keep tree/filelink"),
              0);

    std::vector<std::wstring> reported;
    removeDirectoryTree(wide(tree), [&](const std::wstring& path) { reported.push_back(path); });

    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(canary + "/inner/keep")) << "a link inside the tree is removed, never followed";
    ASSERT_EQ(reported.size(), 8u);  // 3 files, 2 links, 2 folders and the tree itself
    // Finds the first reported path ending in the given relative path, after turning backslashes
    // into slashes so either separator matches. A path never reported fails the test, and
    // reported.size() is returned.
    auto position = [&](const std::string& relative) {
        std::wstring suffix = wide(relative);
        auto it = std::find_if(reported.begin(), reported.end(), [&](const std::wstring& p) {
            std::wstring normal = p;
            std::replace(normal.begin(), normal.end(), L'\\', L'/');
            return normal.size() >= suffix.size() && normal.compare(normal.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
        EXPECT_NE(it, reported.end()) << relative;
        return it - reported.begin();
    };
    EXPECT_LT(position("tree/a/b/f1"), position("tree/a/b"));
    EXPECT_LT(position("tree/a/b"), position("tree/a"));
    EXPECT_LT(position("tree/a/dirlink"), position("tree/a"));
    EXPECT_LT(position("tree/a"), position("tree"));
    EXPECT_LT(position("tree/f3"), position("tree"));
    // The tree's root is removed last, so it is the eighth and final report, index 7.
    EXPECT_EQ(position("tree"), 7);
}

TEST(RemoveDirectoryTree, ALinkAsTheTreeIsNeitherEnteredNorReported) {
    TestPeers::TempDir dir("libtarsel-test");
    ASSERT_EQ(TestPeers::runShell(dir.path(), "mkdir canary && echo c > canary/keep && ln -s canary link"), 0);
    std::vector<std::wstring> reported;
    removeDirectoryTree(wide(dir.file("link")), [&](const std::wstring& path) { reported.push_back(path); });
    EXPECT_TRUE(reported.empty()) << "nothing was removed, so nothing is reported";
    EXPECT_TRUE(exists(dir.file("canary/keep")));
}

// The stop is requested before the thread starts, so the removal returns without removing or
// reporting anything and both files stay.
TEST(RemoveDirectoryTree, AStopRequestLeavesTheFolder) {
    TestPeers::TempDir dir("libtarsel-test");
    ASSERT_EQ(TestPeers::runShell(dir.path(), "mkdir tree && touch tree/a tree/b"), 0);
    std::vector<std::wstring> reported;
    LibraryThread thread;
    thread.requestStop();
    thread.start([&] { removeDirectoryTree(wide(dir.file("tree")), [&](const std::wstring& p) { reported.push_back(p); }); });
    thread.join();
    EXPECT_TRUE(reported.empty());
    EXPECT_TRUE(exists(dir.file("tree/a")));
}

TEST(InterruptibleSleep, OnlyALibraryThreadIsCutShort) {
    // Outside a library thread a short sleep runs its full length and returns true. In a thread
    // whose stop was already requested it returns false at once.
    EXPECT_TRUE(interruptibleSleep(1));
    std::atomic<int> result{-1};
    LibraryThread thread;
    thread.requestStop();
    // A stop asked for before the sleep ends it at once; the test's time limit catches a sleep that is not cut.
    thread.start([&] { result = interruptibleSleep(3600 * 1000) ? 1 : 0; });
    thread.join();
    EXPECT_EQ(result, 0);
}

TEST(FileReplaceGuard, NothingToGuardWhereNoFileIs) {
    TestPeers::TempDir dir("libtarsel-test");
    {
        // With no file at the path nothing is moved aside. The file written while the guard lives
        // is still there after the guard is destroyed.
        FileReplaceGuard guard(wide(dir.file("missing")));
        EXPECT_TRUE(guard.movedAsidePath().empty());
        TestPeers::writeFile(dir.file("missing"), "new");
    }
    EXPECT_EQ(TestPeers::readFile(dir.file("missing")), "new") << "a restore with nothing moved leaves the new file";
}

TEST(FileReplaceGuard, AFailedReplacementPutsBackTheReadOnlyOriginal) {
    TestPeers::TempDir dir("libtarsel-test");
    const std::string target = dir.file("target");
    TestPeers::writeFile(target, "original");
    // The target is made read-only, so the failed move has to hand back a file with its write bit
    // still clear.
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    SystemWrapper system;
    const std::wstring source = wide(dir.file("absent-source"));  // the rename is bound to fail
    try {
        // The source does not exist, so the move throws UlvoSysErrorException with
        // ERROR_FILE_NOT_FOUND and a message naming both paths.
        system.moveFile(source, wide(target));
        FAIL() << "the move cannot succeed";
    } catch (const UlvoSysErrorException& e) {
        std::wstring start = L"Unable to move file from " + source + L" to " + wide(target) + L" Error: ";
        EXPECT_EQ(e.message().substr(0, start.size()), start);
        EXPECT_EQ(e.errorCode(), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(TestPeers::readFile(target), "original");
    EXPECT_FALSE(writable(target)) << "read-only again";
    // The folder holds only the target, so no copy moved aside during the attempt remains.
    EXPECT_EQ(system.listFiles(wide(dir.path()), L".*").size(), 1u) << "no moved-aside copy stays behind";
}
