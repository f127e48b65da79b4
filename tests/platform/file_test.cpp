/*
 * Checks the Win32 file-handle layer on POSIX: creation dispositions and their last-error values,
 * share modes among handles open on one file, delete-on-close, positions and sizes, handle types,
 * folders and temporary file names. Each test works in its own TempDir. Results are read back with
 * plain POSIX calls such as stat and readFile, so the checks do not go through the layer being
 * tested. The small helpers wrap CreateFileW with a narrow path and default flags.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "platform/temp_file.h"
#include "support/peer_process.h"
#include "support/wide_path.h"

using TestPeers::readFile;
using TestPeers::TempDir;
using TestPeers::writeFile;
using TestSupport::wide;

namespace {

// The UTF-8 path is widened before the call; security attributes and the template handle are
// always null here.
HANDLE openFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(wide(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// A handle that shares all three lets any other handle open alongside it, whatever that handle's
// access.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

}  // namespace

TEST(CreateFileW, Dispositions) {
    TempDir dir;
    const std::string existing = dir.file("existing");
    // Each row is one disposition with the file absent or present; following the Win32 table, only
    // CREATE_ALWAYS and TRUNCATE_EXISTING empty an existing file.
    struct Case {
        DWORD disposition;
        bool present;
        DWORD result;  // the last error, ERROR_SUCCESS or ERROR_ALREADY_EXISTS for a handle
        bool opens;
        std::string contents;  // afterwards
    } cases[] = {
        {CREATE_NEW, false, ERROR_SUCCESS, true, ""},
        {CREATE_NEW, true, ERROR_FILE_EXISTS, false, "old"},
        {CREATE_ALWAYS, false, ERROR_SUCCESS, true, ""},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, true, ""},
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, false, ""},
        {OPEN_EXISTING, true, ERROR_SUCCESS, true, "old"},
        {OPEN_ALWAYS, false, ERROR_SUCCESS, true, ""},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, true, "old"},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, false, ""},
        {TRUNCATE_EXISTING, true, ERROR_SUCCESS, true, ""},
    };
    for (const Case& c : cases) {
        ::unlink(existing.c_str());
        // Each case starts from the same state: the file is removed, then recreated with "old"
        // only when the case says it exists.
        if (c.present) writeFile(existing, "old");
        // A non-zero marker shows that a success still sets the last error, to ERROR_SUCCESS or
        // ERROR_ALREADY_EXISTS, instead of leaving it alone.
        SetLastError(12345);
        HANDLE h = openFile(existing, kReadWrite, 0, c.disposition);
        EXPECT_EQ(GetLastError(), c.result) << c.disposition << " " << c.present;
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.disposition << " " << c.present;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // When nothing opened and the file was absent there is nothing to read. Otherwise the
        // contents are checked, so CREATE_NEW over an existing file must leave "old" intact.
        if (c.opens || c.present) {
            EXPECT_EQ(readFile(existing), c.contents) << c.disposition;
        }
    }
}

TEST(CreateFileW, MissingFoldersAndFoldersThemselves) {
    TempDir dir;
    // The parent "missing" does not exist, so both reading and creating report
    // ERROR_PATH_NOT_FOUND rather than ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(openFile(dir.file("missing/file"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(openFile(dir.file("missing/file"), GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // A folder opened without FILE_FLAG_BACKUP_SEMANTICS is refused with ERROR_ACCESS_DENIED. With
    // the flag it opens and reports itself as a disk handle.
    EXPECT_EQ(openFile(dir.path(), GENERIC_READ, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE folder = openFile(dir.path(), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(folder), FILE_TYPE_DISK);
    CloseHandle(folder);
}

TEST(CreateFileW, ShareModesAmongOpenHandles) {
    TempDir dir;
    const std::string path = dir.file("shared");
    writeFile(path, "x");
    // Each row opens a first handle, then a second. The second opens only if each handle's share
    // mode allows the other's access, and a refusal sets ERROR_SHARING_VIOLATION.
    struct Case {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},  // first does not share write
        {GENERIC_READ, kShareAll, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_WRITE, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},  // second does not share write
        {kReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE, DELETE, kShareAll, false},
        {kReadWrite, 0, 0, 0, true},                                          // no data access: no check
        {FILE_APPEND_DATA, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},  // appending is writing
    };
    for (const Case& c : cases) {
        HANDLE first = openFile(path, c.firstAccess, c.firstShare, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = openFile(path, c.secondAccess, c.secondShare, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens) << c.firstAccess << "/" << c.secondAccess;
        if (second == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        else
            CloseHandle(second);
        CloseHandle(first);
    }
    // A refused open changes nothing, not even with a disposition that truncates.
    HANDLE reader = openFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // The reader does not share write, so this CREATE_ALWAYS open is refused before anything is
    // truncated, and the file still reads "x".
    EXPECT_EQ(openFile(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(readFile(path), "x");
    CloseHandle(reader);
}

TEST(CreateFileW, DeleteOnCloseWaitsForTheLastHandle) {
    TempDir dir;
    const std::string path = dir.file("doomed");
    HANDLE owner = openFile(path, kReadWrite, kShareAll, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(owner, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);  // it must share delete
    HANDLE other = openFile(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // Closing the handle that asked for delete-on-close only marks the file. It stays while other
    // is open, new opens fail with ERROR_ACCESS_DENIED, and it goes when the last handle closes.
    CloseHandle(owner);
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(openFile(path, GENERIC_READ, kShareAll, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // delete pending
    CloseHandle(other);
    EXPECT_FALSE(exists(path));
}

TEST(CreateFileW, DeleteOnCloseSparesAFileThatWasMovedAway) {
    TempDir dir;
    const std::string path = dir.file("temp"), moved = dir.file("final");
    HANDLE h = openFile(path, kReadWrite, kShareAll, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open file is renamed and a new file takes the old name. Closing deletes neither, so the
    // deletion follows the opened file rather than its old path.
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    writeFile(path, "someone else's");
    CloseHandle(h);
    EXPECT_TRUE(exists(moved));
    EXPECT_EQ(readFile(path), "someone else's");
}

TEST(FileHandles, PositionsSizesAndTruncation) {
    TempDir dir;
    const std::string path = dir.file("data");
    HANDLE h = openFile(path, kReadWrite, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &done, nullptr));
    LARGE_INTEGER at, to;
    // After 10 bytes are written the position is 10. Moving back 11 would land at -1, which fails
    // with ERROR_NEGATIVE_SEEK.
    at.QuadPart = -11;
    EXPECT_FALSE(SetFilePointerEx(h, at, &to, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // From the end, 10 - 4 = 6, so the position becomes 6 and SetEndOfFile cuts the file to 6
    // bytes.
    at.QuadPart = -4;
    ASSERT_TRUE(SetFilePointerEx(h, at, &to, FILE_END));
    EXPECT_EQ(to.QuadPart, 6);
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 6);
    // SetEndOfFile at a position past the end grows the file to that position, here 1 << 20 =
    // 1048576 bytes.
    at.QuadPart = 1 << 20;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));  // extends
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 1 << 20);
    EXPECT_TRUE(FlushFileBuffers(h));
    char byte = 'x';
    at.QuadPart = 1 << 20;
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(h, &byte, 1, &done, nullptr));
    EXPECT_EQ(done, 0u);  // the end of a file is a read of nothing
    CloseHandle(h);

    // A handle opened only for reading may neither truncate nor flush; both fail with
    // ERROR_ACCESS_DENIED.
    HANDLE reader = openFile(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(FlushFileBuffers(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
}

TEST(FileHandles, AppendAccessWritesAtTheEnd) {
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, "first\n");
    // FILE_APPEND_DATA without GENERIC_WRITE still allows writing, and each write goes to the end,
    // so "second\n" follows "first\n" right after opening.
    HANDLE h = openFile(path, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "second\n", 7, &done, nullptr));
    CloseHandle(h);
    EXPECT_EQ(readFile(path), "first\nsecond\n");
}

TEST(FileHandles, Types) {
    TempDir dir;
    writeFile(dir.file("f"), "");
    HANDLE file = openFile(dir.file("f"), GENERIC_READ, kShareAll, OPEN_EXISTING);
    EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
    CloseHandle(file);
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    EXPECT_EQ(GetFileType(r), FILE_TYPE_PIPE);
    // Flushing the write end of a pipe succeeds, unlike flushing a read-only file handle.
    EXPECT_TRUE(FlushFileBuffers(w));
    CloseHandle(r);
    CloseHandle(w);
    HANDLE null = openFile("/dev/null", kReadWrite, kShareAll, OPEN_EXISTING);
    EXPECT_EQ(GetFileType(null), FILE_TYPE_CHAR);
    CONSOLE_SCREEN_BUFFER_INFO info;
    EXPECT_FALSE(GetConsoleScreenBufferInfo(null, &info));  // a character device that is no console
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(null);
    // An invalid handle gives FILE_TYPE_UNKNOWN and sets ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetFileType(INVALID_HANDLE_VALUE), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileHandles, ConsoleSizeComesFromTheTerminal) {
    // A pseudo-terminal's window size is set to 120 columns by 40 rows through the master. The
    // slave, opened by name, must report that size as the console buffer size.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    HANDLE console = openFile(::ptsname(master), kReadWrite, kShareAll, OPEN_EXISTING);
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(console), FILE_TYPE_CHAR);
    CONSOLE_SCREEN_BUFFER_INFO info;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    EXPECT_EQ(info.dwSize.X, 120);
    EXPECT_EQ(info.dwSize.Y, 40);
    CloseHandle(console);
    ::close(master);
}

TEST(Folders, CreateAndAttributes) {
    TempDir dir;
    const std::string folder = dir.file("made");
    EXPECT_EQ(GetFileAttributesW(wide(folder).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), nullptr));
    // A folder reports only FILE_ATTRIBUTE_DIRECTORY and a writable plain file
    // FILE_ATTRIBUTE_NORMAL; removing write permission with chmod 0444 gives
    // FILE_ATTRIBUTE_READONLY.
    EXPECT_EQ(GetFileAttributesW(wide(folder).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(CreateDirectoryW(wide(folder).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // As with files, a missing parent gives ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(CreateDirectoryW(wide(dir.file("no/such")).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    writeFile(dir.file("plain"), "");
    EXPECT_EQ(GetFileAttributesW(wide(dir.file("plain")).c_str()), FILE_ATTRIBUTE_NORMAL);
    ::chmod(dir.file("plain").c_str(), 0444);
    EXPECT_EQ(GetFileAttributesW(wide(dir.file("plain")).c_str()), FILE_ATTRIBUTE_READONLY);
}

TEST(Folders, AFolderMadeInASharedFolderIsPrivate) {
    TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // Mode 01777 is world-writable with the sticky bit, as on /tmp. A folder created inside must
    // still get 0700, so only its owner has access.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_TRUE(CreateDirectoryW(wide(shared + "/mine").c_str(), nullptr));
    struct stat info;
    ASSERT_EQ(::stat((shared + "/mine").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(TempFiles, NamesAreCreatedExclusivelyAndPrivately) {
    TempDir dir;
    wchar_t first[MAX_PATH], second[MAX_PATH];
    // A unique number of 0 makes GetTempFileNameW pick a name and create the file. Two calls must
    // give different names, each an empty file with mode 0600.
    ASSERT_NE(GetTempFileNameW(wide(dir.path()).c_str(), L"restore", 0, first), 0u);
    ASSERT_NE(GetTempFileNameW(wide(dir.path()).c_str(), L"restore", 0, second), 0u);
    EXPECT_NE(std::wstring(first), std::wstring(second));
    const std::wstring expectedStart = wide(dir.path() + "/restore");
    EXPECT_EQ(std::wstring(first).rfind(expectedStart, 0), 0u);
    std::string path;
    ASSERT_TRUE(Platform::narrowPath(first, path));
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(GetTempFileNameW(wide(dir.file("missing")).c_str(), L"x", 0, first), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A prefix that contains a slash is rejected with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetTempFileNameW(wide(dir.path()).c_str(), L"a/b", 0, first), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A 250-character folder name leaves no room within MAX_PATH for the full name, so the call
    // fails with ERROR_BUFFER_OVERFLOW. rmdir succeeding afterwards shows no file was created in
    // the folder.
    const std::string longFolder = dir.file(std::string(250, 'x'));
    ASSERT_EQ(::mkdir(longFolder.c_str(), 0700), 0);
    EXPECT_EQ(GetTempFileNameW(wide(longFolder).c_str(), L"x", 0, first), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(::rmdir(longFolder.c_str()), 0);  // nothing left behind
}

TEST(TempFiles, WindowsFoldersKeepTheirForm) {
    TempDir dir;
    // Maps drive letter T to the temporary folder, so the Windows form "T:\" resolves there while
    // the returned name keeps the drive form.
    Platform::setDriveFolder(L'T', dir.path());
    wchar_t name[MAX_PATH];
    ASSERT_NE(GetTempFileNameW(L"T:\\", L"pre", 0, name), 0u);
    EXPECT_EQ(std::wstring(name).rfind(L"T:\\pre", 0), 0u);
    HANDLE h =
        CreateFileW(name, kReadWrite, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // rmdir only succeeds on an empty folder, which shows the file was deleted when its handle
    // closed. The folder is then recreated and the drive mapping cleared.
    EXPECT_EQ(::rmdir(dir.path().c_str()), 0);  // the file went with its handle
    ::mkdir(dir.path().c_str(), 0700);
    Platform::setDriveFolder(L'T', "");
}

TEST(TempFiles, TempPath) {
    const char* old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", "/var/tmp", 1);
    wchar_t buffer[MAX_PATH];
    // The result is TMPDIR with a trailing slash, and the return value is its length without the
    // terminator: "/var/tmp/" is 9 characters.
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 9u);
    EXPECT_EQ(std::wstring(buffer), L"/var/tmp/");
    // A 3-character buffer is too small, so the return value is the size needed including the
    // terminator, 9 + 1 = 10.
    EXPECT_EQ(GetTempPathW(3, buffer), 10u);
    unsetenv("TMPDIR");
    // Without TMPDIR the path falls back to "/tmp/", 5 characters.
    EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 5u);
    EXPECT_EQ(std::wstring(buffer), L"/tmp/");
    if (old) setenv("TMPDIR", saved.c_str(), 1);
}
