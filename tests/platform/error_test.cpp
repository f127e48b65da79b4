/*
 * Checks how errno values become Win32 error codes and that the last error is kept per thread. The
 * same errno can map differently for a file call and a socket call, so the translation takes a
 * context. Failing open and connect calls then check the mapping end to end, including that
 * setLastErrorFromErrno also stores the result as the last error.
 */
#include "platform/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

using Platform::ErrnoContext;
using Platform::win32ErrorFromErrno;

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    // A new thread starts with ERROR_SUCCESS, so the value set on this thread does not carry over
    // to it.
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ErrnoTable, SameErrnoDiffersForFilesAndSockets) {
    // In the rows below, EPIPE, EBADF and EACCES take Winsock codes in the socket context, while
    // ENOENT and ENOSPC keep their file codes in both contexts.
    struct Case {
        int err;
        DWORD file;
        DWORD socket;
    } cases[] = {
        {EPIPE, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
        {EBADF, ERROR_INVALID_HANDLE, WSAENOTSOCK},
        {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
        {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
        {ECONNREFUSED, WSAECONNREFUSED, WSAECONNREFUSED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32ErrorFromErrno(c.err, ErrnoContext::File), c.file) << c.err;
        EXPECT_EQ(win32ErrorFromErrno(c.err, ErrnoContext::Socket), c.socket) << c.err;
    }
}

TEST(ErrnoTable, RealFailuresTranslate) {
    ASSERT_EQ(open("/nonexistent/dir/file", O_RDONLY), -1);
    // A missing parent folder gives ENOENT here, which maps to ERROR_FILE_NOT_FOUND when no
    // context is passed, the same as a missing file.
    EXPECT_EQ(Platform::setLastErrorFromErrno(errno), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(open("/nonexistent-file", O_RDONLY), -1);
    EXPECT_EQ(Platform::setLastErrorFromErrno(errno), ERROR_FILE_NOT_FOUND);

    // A loopback port nobody listens on: bind one, learn its number, close it, then connect.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a free port, which getsockname then
    // writes back into addr.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    s = socket(AF_INET, SOCK_STREAM, 0);
    // Nothing listens on the port once the first socket is closed, so connect fails with
    // ECONNREFUSED, mapped in the socket context to WSAECONNREFUSED.
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(Platform::setLastErrorFromErrno(errno, ErrnoContext::Socket), WSAECONNREFUSED);
    EXPECT_EQ(GetLastError(), WSAECONNREFUSED);
    close(s);
}
