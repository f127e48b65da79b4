// Real failures of the platform's calls, thrown the way every call site throws them, land in their classes.

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_io.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/winsock.h"
#include "quarnel/exception.h"
#include "support/peer_process.h"
#include "support/small_disk.h"

using namespace Quarnel;

namespace {

// Copies each char into one wchar_t, which is enough for the test's own paths.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Opens with read and write sharing and throws through the project macro on failure, so the error
// is classified the same way as at real call sites.
HANDLE openFile(const std::string& path, DWORD access, DWORD disposition) {
    HANDLE file = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "CreateFileW");
    return file;
}

template <class E>
DWORD codeOf(const E& e) {
    // Gives 0xFFFFFFFF when no code is attached, so a missing code fails the comparison instead of
    // being dereferenced.
    const DWORD* code = boost::get_error_info<errinfo_lasterror>(e);
    return code ? *code : 0xFFFFFFFF;
}

}  // namespace

TEST(ErrorMapping, MissingFileAndFolder) {
    TestPeers::TempDir dir;
    try {
        openFile(dir.file("missing.txt"), GENERIC_READ, OPEN_EXISTING);
        FAIL();
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(codeOf(e), ERROR_FILE_NOT_FOUND);
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "CreateFileW");
    }
    // A missing parent folder gives ERROR_PATH_NOT_FOUND, which must not map to
    // FileNotFoundException; the first handler exists only to fail that case.
    try {
        openFile(dir.file("missing/file.txt"), GENERIC_READ, OPEN_EXISTING);
        FAIL();
    } catch (const FileNotFoundException&) {
        FAIL() << "a missing folder is not a missing file";
    } catch (const NativeException& e) {
        EXPECT_EQ(codeOf(e), ERROR_PATH_NOT_FOUND);
    }
}

TEST(ErrorMapping, ReadingAnEndedPipeIsAnUnexpectedEnd) {
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    CloseHandle(writeEnd);
    char buffer[8];
    DWORD read = 0;
    // With the write end closed, ReadFile fails with ERROR_BROKEN_PIPE, which maps to
    // UnexpectedEofException outside the NativeException branch, so the first handler only catches
    // a wrong mapping.
    try {
        if (!ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr))
            QUARNEL_THROW_FROM_ERROR(GetLastError(), "ReadFile");
        FAIL();
    } catch (const NativeException&) {
        FAIL() << "an ended pipe is a stream error";
    } catch (const UnexpectedEofException& e) {
        EXPECT_EQ(codeOf(e), ERROR_BROKEN_PIPE);
    }
    CloseHandle(readEnd);
}

TEST(ErrorMapping, RefusedLoopbackConnection) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // A free loopback port has no listener, so connect is refused.
    to.sin_port = htons(TestPeers::freeLoopbackPort(AF_INET));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    try {
        if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
            QUARNEL_THROW_FROM_ERROR(WSAGetLastError(), "connect");
        FAIL();
    } catch (const ConnectionRefusedException& e) {
        EXPECT_EQ(codeOf(e), WSAECONNREFUSED);
        // ConnectionRefusedException must also be caught as a SocketException.
        EXPECT_NE(dynamic_cast<const SocketException*>(&e), nullptr);
    }
    closesocket(s);
    WSACleanup();
}

TEST(ErrorMapping, FullDisk) {
    TestPeers::TempDir dir;
    TestPeers::SmallDisk disk(dir.file("small"));
    HANDLE file = openFile(dir.file("small/data"), GENERIC_WRITE, CREATE_ALWAYS);
    const std::string block(4096, 'x');
    // 64 blocks of 4096 bytes, 256 KiB, are expected to fill the small disk before the loop ends;
    // which handler runs depends on whether SmallDisk managed to mount.
    try {
        for (int i = 0; i < 64; ++i) {
            DWORD written = 0;
            if (!WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &written, nullptr))
                QUARNEL_THROW_FROM_ERROR(GetLastError(), "WriteFile");
        }
        FAIL() << "the disk never filled";
    } catch (const OutOfDiskSpaceException& e) {
        EXPECT_TRUE(disk.mounted());
        EXPECT_EQ(codeOf(e), ERROR_DISK_FULL);
    } catch (const NativeException& e) {
        // Without a mount the process's file-size limit stands in for the full disk.
        EXPECT_FALSE(disk.mounted());
        EXPECT_EQ(codeOf(e), disk.fullError());
    }
    CloseHandle(file);
    // The errno of a full disk maps the same way wherever it comes from.
    try {
        // ENOSPC converted to a Win32 code must land in OutOfDiskSpaceException carrying
        // ERROR_DISK_FULL.
        QUARNEL_THROW_FROM_ERROR(Platform::win32ErrorFromErrno(ENOSPC), "write");
    } catch (const OutOfDiskSpaceException& e) {
        EXPECT_EQ(codeOf(e), ERROR_DISK_FULL);
    }
}
