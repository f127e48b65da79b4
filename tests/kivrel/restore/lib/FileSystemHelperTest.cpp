// The file-system helper: path algebra on Windows paths, and folders made on a real tree. The drive
// letter C: is mapped to a fresh folder for each test.
#include "kivrel/restore/lib/FileSystemHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cwchar>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"
#include "support/peer_process.h"
#include "support/wide_path.h"

using TestPeers::TempDir;
using TestPeers::writeFile;
using TestSupport::wide;
using Ulvo::FileSystemHelper;

namespace {

bool isFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

class FileSystemHelperTest : public testing::Test {
protected:
    void SetUp() override { Platform::setDriveFolder(L'C', drive_.path()); }
    void TearDown() override { Platform::setDriveFolder(L'C', ""); }
    std::string onDrive(const std::string& rest) const { return drive_.path() + "/" + rest; }

    TempDir drive_;
};

// The Windows error a framework exception carries, or -1.
template <class E>
DWORD errorOf(const E& e) {
    const DWORD* error = boost::get_error_info<Quarnel::errinfo_lasterror>(e);
    return error ? *error : DWORD(-1);
}

}  // namespace

TEST(FileSystemHelperPaths, RootNormalFormAndParent) {
    struct Case {
        const wchar_t* path;
        const wchar_t *root, *normal, *parent;
    } cases[] = {
        {L"C:\\x\\y", L"C:\\", L"C:\\x\\y", L"C:\\x"},
        {L"\\\\?\\C:\\x", L"C:\\", L"\\\\?\\C:\\x", L"\\\\?\\C:\\"},
        {L"\\\\server\\share\\x", L"\\\\server\\share\\", L"\\server\\share\\x", L"\\server\\share"},
        {L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share\\", L"\\\\?\\UNC\\server\\share\\x",
         L"\\\\?\\UNC\\server\\share"},
        {L"\\\\server\\share", L"\\\\server\\share", L"\\server\\share", L"\\server"},
        {L"\\\\server", L"server", L"\\server", L""},
        {L"C:", L"C:", L"C:", L""},
        {L"/x", L"/", L"\\x", L"/"},
        {L"/tmp/x/y", L"/", L"\\tmp\\x\\y", L"/tmp/x"},
        {L"/tmp//x//", L"/", L"\\tmp\\x", L"/tmp"},
        {L"C:\\a//b\\\\", L"C:\\", L"C:\\a\\b", L"C:\\a"},
        {L"C:\\\\\\", L"C:\\", L"C:\\", L"C:\\"},
        {L"\\\\?\\C:\\a\\", L"C:\\", L"\\\\?\\C:\\a", L"\\\\?\\C:\\"},
        {L"\\\\?\\C:\\", L"C:\\", L"\\\\?\\C:\\", L"\\\\?\\C:\\"},
        {L"C:\\a\\b.txt\r\n", L"C:\\", L"C:\\a\\b.txt", L"C:\\a"},
        {L"C:\\", L"C:\\", L"C:\\", L"C:\\"},
        {L"/", L"/", L"\\", L"/"},
        {L"name.txt", L"name.txt", L"name.txt", L""},
        {L"", L"", L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring path(c.path);
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        EXPECT_EQ(FileSystemHelper::getRootPath(path), c.root);
        EXPECT_EQ(FileSystemHelper::normalizePath(path), c.normal);
        EXPECT_EQ(FileSystemHelper::getParentPath(path), c.parent);
    }
}

TEST(FileSystemHelperPaths, Rebase) {
    struct Case {
        const wchar_t *source, *destination, *root, *result;  // null result: out of range
    } cases[] = {
        {L"C:\\Users\\a.txt", L"D:\\Restore", L"", L"D:\\Restore\\Users\\a.txt"},
        {L"\\\\srv\\share\\x.txt", L"D:\\Restore", L"", L"D:\\Restore\\share\\x.txt"},
        {L"C:\\Users\\a.txt", L"D:\\Restore\\", L"", L"D:\\Restore\\\\Users\\a.txt"},
        {L"C:\\Users\\a.txt", L"", L"C:\\", L"Users\\a.txt"},
        {L"C:\\Users\\a.txt", L"/home/u/Restore", L"C:\\Users", L"/home/u/Restore\\a.txt"},
        {L"\\\\?\\C:\\Data\\f", L"D:\\R", L"\\\\?\\", L"D:\\R\\Data\\f"},
        {L"\\\\\\", L"D:\\R", L"", nullptr},
        {L"C:\\\\\\", L"D:\\R", L"", L"D:\\R\\\\\\"},
        {L"C:\\Users\\\\", L"D:\\R", L"C:\\Users", nullptr},
        {L"\\\\srv", L"D:\\R", L"", nullptr},
        {L"C:", L"D:\\R", L"", nullptr},
        {L"C:", L"D:\\R\\", L"", L"D:\\R\\"},
    };
    for (const Case& c : cases) {
        std::wstring source(c.source);
        SCOPED_TRACE(std::string(source.begin(), source.end()));
        if (c.result == nullptr)
            EXPECT_THROW(FileSystemHelper::rebasePath(source, c.destination, c.root), std::out_of_range);
        else
            EXPECT_EQ(FileSystemHelper::rebasePath(source, c.destination, c.root), c.result);
    }
}

TEST_F(FileSystemHelperTest, ProbesFoldersAndFiles) {
    writeFile(onDrive("file"), "x");
    ::mkdir(onDrive("folder").c_str(), 0755);
    EXPECT_TRUE(FileSystemHelper::isDirectory(L"C:\\folder"));
    EXPECT_FALSE(FileSystemHelper::isFile(L"C:\\folder"));
    EXPECT_TRUE(FileSystemHelper::isFile(L"C:\\file"));
    EXPECT_FALSE(FileSystemHelper::isDirectory(L"C:\\file"));
    EXPECT_TRUE(FileSystemHelper::isDirectory(wide(onDrive("folder"))));
    // The system's search matches neither a volume root nor a trailing separator.
    EXPECT_FALSE(FileSystemHelper::isDirectory(L"C:\\"));
    EXPECT_FALSE(FileSystemHelper::isDirectory(L"C:\\folder\\"));
    EXPECT_FALSE(FileSystemHelper::isFile(L"C:\\missing"));
    EXPECT_FALSE(FileSystemHelper::isDirectory(L"C:\\missing"));
}

TEST_F(FileSystemHelperTest, CreatesEveryMissingLevel) {
    struct Case {
        std::wstring path;
        std::string made;  // relative to the drive's folder
    } cases[] = {
        {L"C:\\a\\b\\c", "a/b/c"},
        {L"\\\\?\\C:\\long\\form", "long/form"},
        {L"C:\\runs\\\\\\of\\\\separators", "runs/of/separators"},
        {L"C:\\trailing\\slash\\", "trailing/slash"},
        {L"C:/forward/slashes", "forward/slashes"},
        {L"C:\\a\\b\\c", "a/b/c"},  // again: everything exists
        {L"C:\\\U0001F600\u00e9\\x", "\xF0\x9F\x98\x80\xC3\xA9/x"},
        {wide(onDrive("posix/path")), "posix/path"},
        {L"\\\\?\\" + wide(onDrive("long/posix/path")), "long/posix/path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.made);
        ASSERT_NO_THROW(FileSystemHelper::createDirectory(c.path));
        EXPECT_TRUE(isFolder(onDrive(c.made)));
    }
    // Server and share are never made; a network path alone asks for nothing.
    EXPECT_NO_THROW(FileSystemHelper::createDirectory(L"\\\\?\\UNC\\server\\share"));
    EXPECT_NO_THROW(FileSystemHelper::createDirectory(L"\\\\?\\UNC\\server"));
    EXPECT_NO_THROW(FileSystemHelper::createDirectory(L"C:"));
    // Network folders do not exist on this system.
    EXPECT_THROW(FileSystemHelper::createDirectory(L"\\\\?\\UNC\\server\\share\\d1"), Quarnel::NativeException);
}

TEST_F(FileSystemHelperTest, TheParentOfAPathOfThisMachineCanBeMade) {
    for (const std::wstring& path :
         {wide(onDrive("p/q/file.txt")), L"\\\\?\\" + wide(onDrive("long/q/file.txt"))}) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        const std::wstring parent = FileSystemHelper::getParentPath(path);
        ASSERT_NO_THROW(FileSystemHelper::createDirectory(parent));
        EXPECT_TRUE(FileSystemHelper::isDirectory(parent));
    }
    EXPECT_TRUE(isFolder(onDrive("p/q")));
    EXPECT_TRUE(isFolder(onDrive("long/q")));
}

TEST_F(FileSystemHelperTest, AFileInTheWayIsAFailure) {
    writeFile(onDrive("file"), "x");
    for (const wchar_t* path : {L"C:\\file", L"C:\\file\\", L"C:\\file\\sub"}) {
        SCOPED_TRACE(std::string(path, path + std::wcslen(path)));
        try {
            FileSystemHelper::createDirectory(path);
            ADD_FAILURE() << "reported as made";
        } catch (const Quarnel::NativeException& e) {
            EXPECT_EQ(errorOf(e), ERROR_ALREADY_EXISTS);
            EXPECT_EQ(dynamic_cast<const Ulvo::BadPathException*>(&e), nullptr);
        }
    }
    EXPECT_FALSE(isFolder(onDrive("file")));
}

TEST_F(FileSystemHelperTest, MissingParentThatTheWalkCannotMake) {
    // A path from the root of the current drive is made in one call.
    EXPECT_THROW(FileSystemHelper::createDirectory(L"\\ulvo-no-such-folder\\b"), Ulvo::BadPathException);
    EXPECT_FALSE(exists("/ulvo-no-such-folder"));
}

TEST_F(FileSystemHelperTest, ComponentLimitCountsUtf16UnitsBeforeTryingAnything) {
    // Drive C: on a folder that cannot be made: a path that passes the length check fails at the file
    // system with BadPathException, one that does not is refused before the file system is asked.
    writeFile(onDrive("plain-file"), "x");
    Platform::setDriveFolder(L'C', onDrive("plain-file/drive"));
    const std::wstring emoji128(128, L'\U0001F600'), emoji129(129, L'\U0001F600');
    const std::wstring a256(256, L'a'), a257(257, L'a');
    struct Case {
        std::wstring path;
        bool tooLong;
    } cases[] = {
        {L"C:\\" + a256, false},           {L"C:\\" + a257, true},
        {L"C:\\" + emoji128, false},       {L"C:\\" + emoji129, true},
        {L"C:\\" + emoji129 + L"\\x", true}, {L"C:\\" + a257 + L"\\x", true},
        {L"C:\\" + emoji128 + L"\\x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path.size() << " characters, too long " << c.tooLong);
        if (c.tooLong)
            EXPECT_THROW(FileSystemHelper::createDirectory(c.path), Ulvo::PathTooLongException);
        else
            EXPECT_THROW(FileSystemHelper::createDirectory(c.path), Ulvo::BadPathException);
    }
}

TEST_F(FileSystemHelperTest, ManyThreadsMakeTheSameFolder) {
    std::vector<std::thread> threads;
    std::vector<int> ok(6);
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&ok, i] {
            try {
                FileSystemHelper::createDirectory(L"C:\\same\\deep\\folder\\tree");
                ok[i] = 1;
            } catch (...) {
            }
        });
    for (std::thread& t : threads) t.join();
    for (int v : ok) EXPECT_EQ(v, 1);
    EXPECT_TRUE(isFolder(onDrive("same/deep/folder/tree")));
}

TEST_F(FileSystemHelperTest, AccessDeniedForAnotherUser) {
    // A folder its owner alone may write to.
    const std::string locked = onDrive("locked");
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(drive_.path().c_str(), 0755), 0);
    const std::wstring target = wide(locked + "/sub/deeper");
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
        EXPECT_THROW(FileSystemHelper::createDirectory(target), Quarnel::AccessDeniedException);
        ::chmod(locked.c_str(), 0755);
        return;
    }
    // As root nothing is denied: try it as "nobody" in a child process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        try {
            FileSystemHelper::createDirectory(target);
            ::_exit(2);
        } catch (const Quarnel::AccessDeniedException&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to an unprivileged user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another exception, 2: no exception";
    EXPECT_FALSE(exists(locked + "/sub"));
}

TEST_F(FileSystemHelperTest, FixedDrivesWithTheirFreeSpace) {
    std::map<std::wstring, ULONGLONG> drives = FileSystemHelper::getFixedDrives();
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives.begin()->first, L"C:\\");
    EXPECT_GT(drives.begin()->second, 0u);
}
