/*
 * Tests FileStream, HandleStream and TempStream through the Win32-style calls of the platform
 * layer (CreateFileW, handles, drive letters) on a POSIX file system, checking results with stat
 * and plain file reads. The FileStream tests cover which operations each access mode supports,
 * delete on close, truncation, the details that open failures carry, and what close and cancel
 * leave behind. The TempStream tests cover how the folder is picked: an absolute prefix, a
 * drive-letter prefix, the system temporary folder, or the quarnel.tempdir setting, which
 * ConfigSetting changes only for a scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/errinfo_file_name.hpp>
#include <boost/exception/get_error_info.hpp>
#include <string>

#include "platform/file.h"
#include "platform/path.h"
#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/temp.h"
#include "support/peer_process.h"

using namespace Quarnel;
using TestPeers::readFile;
using TestPeers::TempDir;
using TestPeers::writeFile;

namespace {

// Reserves len bytes, then shrinks to the count the read returned, so the end of a file gives "".
std::string readSome(Stream& s, size_t len) {
    std::string out(len, '\0');
    out.resize(s.read(out.data(), len));
    return out;
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Sets a configuration variable for the life of the object.
class ConfigSetting {
public:
    // The old value is saved in text form before the new one is set, so the destructor can restore
    // it.
    ConfigSetting(const std::string& name, const std::string& value) : var_(Config::lookup(name)) {
        old_ = var_->toString();
        var_->fromString(value);
    }
    ~ConfigSetting() { var_->fromString(old_); }

private:
    ConfigVarBase::ptr var_;
    std::string old_;
};

}  // namespace

TEST(FileStream, WriteThenReadBack) {
    TempDir dir;
    const std::string path = dir.file("data");
    {
        FileStream out(path, FileStream::WRITE, FileStream::CREATE_NEW);
        EXPECT_FALSE(out.supportsRead());
        EXPECT_TRUE(out.supportsWrite());
        EXPECT_TRUE(out.supportsSeek());
        EXPECT_EQ(out.write("hello world", 11), 11u);
        EXPECT_EQ(out.path(), path);
        out.close();
    }
    FileStream in(path, FileStream::READ, FileStream::OPEN_EXISTING);
    EXPECT_EQ(in.size(), 11);
    EXPECT_EQ(in.seek(6), 6);
    EXPECT_EQ(readSome(in, 100), "world");
    EXPECT_EQ(readSome(in, 100), "");  // the end of a file
    Buffer b;
    in.seek(0);
    EXPECT_EQ(in.read(b, 5), 5u);
    EXPECT_EQ(b.toString(), "hello");
}

TEST(FileStream, AppendIsWritableOnly) {
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, "one\n");
    // OPEN_ALWAYS keeps the existing "one\n", and every write goes to the end.
    FileStream log(path, FileStream::APPEND, FileStream::OPEN_ALWAYS);
    EXPECT_FALSE(log.supportsRead());
    EXPECT_TRUE(log.supportsWrite());
    // With appending, there is no position to seek to, report or truncate at, and no size is
    // offered.
    EXPECT_FALSE(log.supportsSeek());
    EXPECT_FALSE(log.supportsTell());
    EXPECT_FALSE(log.supportsSize());
    EXPECT_FALSE(log.supportsTruncate());
    log.write("two\n", 4);
    log.close();
    EXPECT_EQ(readFile(path), "one\ntwo\n");
}

TEST(FileStream, DeleteOnCloseOfAnExistingFile) {
    TempDir dir;
    const std::string path = dir.file("doomed");
    writeFile(path, "x");
    {
        // The file stays on disk while the stream is open and is removed when the stream is
        // destroyed.
        FileStream s(path, FileStream::READWRITE, FileStream::OPEN_EXISTING | FileStream::DELETE_ON_CLOSE);
        EXPECT_EQ(readSome(s, 10), "x");
        EXPECT_TRUE(exists(path));
    }
    EXPECT_FALSE(exists(path));
}

TEST(FileStream, TruncateBelowThePositionKeepsThePosition) {
    TempDir dir;
    FileStream s(dir.file("f"), FileStream::READWRITE, FileStream::CREATE_NEW);
    s.write("0123456789", 10);
    s.truncate(4);
    EXPECT_EQ(s.size(), 4);
    // Shrinking to 4 bytes leaves the position at 10, past the new end.
    EXPECT_EQ(s.seek(0, Stream::CURRENT), 10);
    s.truncate(20);  // extends
    EXPECT_EQ(s.size(), 20);
    s.seek(0);
    // Extending from 4 to 20 bytes fills the new 16 bytes with zeros.
    EXPECT_EQ(readSome(s, 100), std::string("0123") + std::string(16, '\0'));
}

TEST(FileStream, OpenFailuresCarryThePathAndTheCall) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    try {
        FileStream s(missing, FileStream::READ, FileStream::OPEN_EXISTING);
        FAIL() << "opened a missing file";
    } catch (const FileNotFoundException& e) {
        ASSERT_NE(boost::get_error_info<boost::errinfo_file_name>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<boost::errinfo_file_name>(e), missing);
        // The failing call is reported by its Win32 name, even though the file system is POSIX.
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "CreateFileW");
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), ERROR_FILE_NOT_FOUND);
    }
    writeFile(missing, "");
    // CREATE_NEW fails on a file that exists, here one just made empty.
    EXPECT_THROW(FileStream(missing, FileStream::WRITE, FileStream::CREATE_NEW), NativeException);
    EXPECT_THROW(FileStream(dir.file("no/such/file"), FileStream::WRITE, FileStream::CREATE_ALWAYS),
                 NativeException);
}

TEST(FileStream, CloseEndsTheWholeHandle) {
    TempDir dir;
    writeFile(dir.file("f"), "abc");
    FileStream s(dir.file("f"), FileStream::READ, FileStream::OPEN_EXISTING);
    // Closing only the read direction still closes the handle, so a later read finds no valid
    // handle.
    s.close(Stream::READ);
    EXPECT_THROW(readSome(s, 1), BadHandleException);
    s.close();  // a second close does nothing
}

TEST(FileStream, CancelledReadsFailForGood) {
    TempDir dir;
    writeFile(dir.file("f"), "abc");
    FileStream s(dir.file("f"), FileStream::READ, FileStream::OPEN_EXISTING);
    // Cancelling the read direction with no read in progress ends that direction for good.
    s.cancelRead();  // nothing in progress: no failure, but the direction is done
    EXPECT_THROW(readSome(s, 1), OperationAbortedException);
}

TEST(HandleStream, ABorrowedHandleStaysOpen) {
    TempDir dir;
    writeFile(dir.file("f"), "abc");
    HANDLE h = CreateFileW(L"/dev/null", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    std::wstring wide;
    Platform::widePath(dir.file("f"), wide);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
        // A HandleStream built on a handle it did not open leaves that handle open on close and on
        // destruction.
        HandleStream s(file);
        EXPECT_TRUE(s.supportsSeek());
        EXPECT_EQ(readSome(s, 10), "abc");
        s.close();
    }
    EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);  // still open
    EXPECT_TRUE(CloseHandle(file));
    // A character device that is no console cannot be sized, and says so.
    EXPECT_THROW(HandleStream{h}, BadHandleException);
    CloseHandle(h);
}

TEST(TempStream, AbsolutePrefixPicksTheFolder) {
    TempDir dir;
    // The configured folder does not exist, yet the absolute prefix wins, so it is never used.
    ConfigSetting elsewhere("quarnel.tempdir", "/nonexistent-by-design");
    std::string name;
    {
        TempStream s(dir.path() + "/restore");
        name = s.path();
        EXPECT_EQ(name.rfind(dir.path() + "/restore", 0), 0u);
        s.write("scratch", 7);
        s.seek(0);
        EXPECT_EQ(readSome(s, 10), "scratch");
        struct stat info;
        ASSERT_EQ(::stat(name.c_str(), &info), 0);
        // The temporary file is readable and writable by its owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // The file is removed when the stream is destroyed.
    EXPECT_FALSE(exists(name));
}

TEST(TempStream, WindowsPrefixUnderItsDrive) {
    TempDir dir;
    // Maps drive C to the temporary folder, so "C:\Users" resolves to its Users subfolder.
    Platform::setDriveFolder(L'C', dir.path());
    ::mkdir(dir.file("Users").c_str(), 0700);
    {
        TempStream s("C:\\Users\\partial");
        // The reported path keeps the Windows form, and converting it gives the real location
        // under the mapped folder.
        EXPECT_EQ(s.path().rfind("C:\\Users\\partial", 0), 0u);
        std::string native;
        std::wstring wide;
        Platform::widePath(s.path(), wide);
        ASSERT_TRUE(Platform::nativePath(wide.c_str(), native));
        EXPECT_EQ(native.rfind(dir.file("Users/partial"), 0), 0u);
        EXPECT_TRUE(exists(native));
    }
    // Clears the mapping, so later tests do not resolve C: to this folder.
    Platform::setDriveFolder(L'C', "");
}

TEST(TempStream, SystemTemporaryFolderByDefault) {
    TempDir dir;
    // A blank setting falls back to the system temporary folder, which TMPDIR chooses here.
    ConfigSetting blank("quarnel.tempdir", "");
    const char* old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    {
        TempStream s("pre");
        EXPECT_EQ(s.path().rfind(dir.path() + "/pre", 0), 0u);
    }
    // Restores TMPDIR, or removes it if it was not set before.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(TempStream, AMissingConfiguredFolderIsCreatedLevelByLevel) {
    TempDir dir;
    // None of a, b or c exist yet, so all three levels must be created.
    const std::string nested = dir.file("a/b/c");
    ConfigSetting configured("quarnel.tempdir", nested);
    {
        TempStream s("x");
        EXPECT_EQ(s.path().rfind(nested + "/x", 0), 0u);
    }
    struct stat info;
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    // A folder that cannot be made is reported with its error.
    writeFile(dir.file("plain"), "");
    // "plain" is a regular file, so no folder can be made beneath it.
    ConfigSetting impossible("quarnel.tempdir", dir.file("plain/sub"));
    EXPECT_THROW(TempStream("x"), NativeException);
}
