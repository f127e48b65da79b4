// FindFirstFileW on single paths, and the drive calls.
#include "platform/find_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path.h"
#include "platform/volume.h"
#include "support/peer_process.h"
#include "support/wide_path.h"

using TestPeers::TempDir;
using TestPeers::writeFile;
using TestSupport::wide;

namespace {

// Where the drive letter C: lands during a test.
class DriveC {
public:
    // The temporary folder in dir_ already exists when the body runs, so drive C: points at it for
    // the whole test; the destructor hands an empty folder back for the same letter.
    DriveC() { Platform::setDriveFolder(L'C', dir_.path()); }
    ~DriveC() { Platform::setDriveFolder(L'C', ""); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace

TEST(FindFirstFileW, MatchesOnePathAsWindowsDoes) {
    DriveC drive;
    writeFile(drive.dir().file("file.txt"), "12345");
    ::mkdir(drive.dir().file("folder").c_str(), 0755);
    // A case with attributes 0 expects FindFirstFileW to fail and GetLastError to equal error; any
    // other case expects a handle whose first entry has exactly those attributes.
    struct Case {
        std::wstring path;
        DWORD attributes;  // 0: no match, with `error`
        DWORD error;
    } cases[] = {
        {L"C:\\file.txt", FILE_ATTRIBUTE_NORMAL, 0},
        {L"\\\\?\\C:\\folder", FILE_ATTRIBUTE_DIRECTORY, 0},
        {wide(drive.dir().file("folder")), FILE_ATTRIBUTE_DIRECTORY, 0},
        {L"C:\\folder\\", 0, ERROR_FILE_NOT_FOUND},  // a trailing separator matches nothing
        {L"C:\\", 0, ERROR_FILE_NOT_FOUND},          // nor does a volume root
        {L"C:", 0, ERROR_FILE_NOT_FOUND},
        {L"/", 0, ERROR_FILE_NOT_FOUND},
        {L"C:\\missing", 0, ERROR_FILE_NOT_FOUND},
        {L"C:\\missing\\x", 0, ERROR_FILE_NOT_FOUND},
        {L"C:\\*.txt", 0, ERROR_INVALID_NAME},
        {L"C:\\..\\file.txt", 0, ERROR_BAD_PATHNAME},
    };
    for (const Case& c : cases) {
        // Each wide character is narrowed one by one, which keeps these ASCII paths readable in a
        // failure message.
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        WIN32_FIND_DATAW data;
        // Clearing the last error first means a failing case cannot pass on an error code left
        // over from the case before it.
        SetLastError(0);
        HANDLE search = FindFirstFileW(c.path.c_str(), &data);
        if (c.attributes == 0) {
            EXPECT_EQ(search, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        // ASSERT stops this test here, so data is never read when no handle came back.
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        EXPECT_EQ(data.dwFileAttributes, c.attributes);
        EXPECT_TRUE(FindClose(search));
    }
    WIN32_FIND_DATAW data;
    // A second lookup checks the entry itself: the file holds the five bytes "12345", so
    // nFileSizeLow is 5.
    HANDLE search = FindFirstFileW(L"C:\\file.txt", &data);
    EXPECT_EQ(std::wstring(data.cFileName), L"file.txt");
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_TRUE(FindClose(search));
    // A handle that was already closed is refused, and the refusal sets ERROR_INVALID_HANDLE.
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Volume, OneFixedDriveWithTheFileSystemsFreeSpace) {
    DriveC drive;
    // Bit 0 stands for A:, so C: alone gives 1 << 2, which is 4.
    EXPECT_EQ(GetLogicalDrives(), 1u << 2);
    EXPECT_EQ(GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(L"c:"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(L"D:\\"), DRIVE_NO_ROOT_DIR);
    // A host path inside the mapped folder also counts as a fixed drive, but a host path that does
    // not exist has no root.
    EXPECT_EQ(GetDriveTypeW(wide(drive.dir().path()).c_str()), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(wide(drive.dir().file("missing")).c_str()), DRIVE_NO_ROOT_DIR);

    ULARGE_INTEGER available, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &available, &total, &free));
    struct statvfs info;
    ASSERT_EQ(::statvfs(drive.dir().path().c_str(), &info), 0);
    // The total comes from the host file system that holds the folder: its block count times its
    // fragment size.
    EXPECT_EQ(total.QuadPart, ULONGLONG(info.f_blocks) * info.f_frsize);
    EXPECT_LE(available.QuadPart, free.QuadPart);
    EXPECT_GT(available.QuadPart, 0u);

    SetLastError(0);
    // The last two outputs may be null.
    EXPECT_FALSE(GetDiskFreeSpaceExW(wide(drive.dir().file("missing")).c_str(), &available, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
