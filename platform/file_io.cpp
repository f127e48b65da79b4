/*
 * Carries out ReadFile and WriteFile along one path. transfer looks up the descriptor and picks an
 * attempt function from its kind, the direction, and whether an overlapped offset applies, then
 * stores that function with the buffer, length and offset in an IoRequest. An overlapped call on a
 * descriptor associated with a completion port is handed to startOverlappedIo; every other call
 * runs the attempt here, polling whenever it reports kIoNotReady. Attempt functions return a byte
 * count, kIoNotReady, or a negated Win32 code, so one long long carries all three.
 */
#include "platform/file_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/completion_port.h"
#include "platform/descriptor.h"

namespace {

using Platform::DescriptorKind;
using Platform::IoDirection;
using Platform::IoRequest;
using Platform::kIoNotReady;

// EAGAIN means a non-blocking descriptor is not ready yet rather than a failure; any other errno
// becomes a negated Win32 code, so a code of 5 returns -5.
long long fileError(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK)
        return kIoNotReady;
    return -static_cast<long long>(Platform::win32ErrorFromErrno(err));
}

// Same as fileError, except that errno values map through the socket context of the table.
long long socketError(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK)
        return kIoNotReady;
    return -static_cast<long long>(Platform::win32ErrorFromErrno(err, Platform::ErrnoContext::Socket));
}

// Reads: one system call each; a read of 0 bytes for a non-empty buffer means the end of the data.

long long readStream(int fd, IoRequest& request) {
    // Interrupted calls are retried; 0 is passed back unchanged, so a blocking read at end of file
    // returns 0 bytes.
    ssize_t n;
    do
        n = ::read(fd, request.buffer, request.length);
    while (n < 0 && errno == EINTR);
    return n >= 0 ? n : fileError(errno);
}

long long readPipe(int fd, IoRequest& request) {
    long long n = readStream(fd, request);
    // An empty read into a non-empty buffer means the writing end is gone; a zero-length request
    // still succeeds with 0.
    return n == 0 && request.length ? -static_cast<long long>(ERROR_BROKEN_PIPE) : n;
}

long long readSocket(int fd, IoRequest& request) {
    ssize_t n;
    do
        n = ::recv(fd, request.buffer, request.length, 0);
    while (n < 0 && errno == EINTR);
    return n >= 0 ? n : socketError(errno);
}

long long readAt(int fd, IoRequest& request) {
    ssize_t n;
    do
        n = ::pread(fd, request.buffer, request.length, static_cast<off_t>(request.offset));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return fileError(errno);
    // Reading at or past the end with bytes requested fails with ERROR_HANDLE_EOF; a zero-length
    // request returns 0.
    return n == 0 && request.length ? -static_cast<long long>(ERROR_HANDLE_EOF) : n;
}

// Writes: until every byte is written or the descriptor would block, counting progress in transferred.

template <class Call>
long long writeAll(IoRequest& request, Call call, long long (*error)(int)) {
    const char* data = static_cast<const char*>(request.buffer);
    do {
        // Each call resumes after request.transferred, so a request retried after kIoNotReady
        // continues where it stopped instead of writing bytes again.
        ssize_t n = call(data + request.transferred, request.length - request.transferred);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            // Bytes already written stay counted in transferred when an error or kIoNotReady is
            // returned.
            return error(err);
        }
        request.transferred += static_cast<size_t>(n);
    } while (request.transferred < request.length);
    return static_cast<long long>(request.transferred);
}

long long writeStream(int fd, IoRequest& request) {
    return writeAll(request, [fd](const char* from, size_t left) { return ::write(fd, from, left); }, fileError);
}

long long writeSocket(int fd, IoRequest& request) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return writeAll(
        request, [fd](const char* from, size_t left) { return ::send(fd, from, left, MSG_NOSIGNAL); },
        socketError);
}

long long writeAt(int fd, IoRequest& request) {
    return writeAll(
        request,
        [fd, &request](const char* from, size_t left) {
            // The offset advances with transferred, so a partial write continues right after the
            // bytes already written.
            return ::pwrite(fd, from, left, static_cast<off_t>(request.offset + request.transferred));
        },
        fileError);
}

using Attempt = long long (*)(int, IoRequest&);

// A positioned request uses pread or pwrite whatever the kind. Otherwise pipes read through
// readPipe for its broken-pipe rule but write like files, and files and devices use plain read and
// write.
Attempt attemptFor(DescriptorKind kind, IoDirection direction, bool positioned) {
    const bool read = direction == IoDirection::Read;
    if (positioned)
        return read ? readAt : writeAt;
    switch (kind) {
        case DescriptorKind::Pipe: return read ? readPipe : writeStream;
        case DescriptorKind::Socket: return read ? readSocket : writeSocket;
        default: return read ? readStream : writeStream;
    }
}

BOOL transfer(HANDLE file, IoDirection direction, void* buffer, DWORD length, LPDWORD done,
              LPOVERLAPPED overlapped) {
    std::shared_ptr<Platform::Descriptor> descriptor = Platform::lookupDescriptor(file);
    if (!descriptor)
        return FALSE;
    // Zeroed first, so every failure path reports 0 bytes.
    if (done)
        *done = 0;
    // Blocking calls on files use and move the file position; overlapped ones name their offset.
    const bool positioned = overlapped && descriptor->positioned();
    IoRequest request;
    request.attempt = attemptFor(descriptor->kind(), direction, positioned);
    request.buffer = buffer;
    request.length = length;
    if (positioned)
        request.offset = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    const int fd = descriptor->fd();
    if (overlapped) {
        bool associated;
        // When startOverlappedIo reports the descriptor as associated with a port, it has taken
        // the request, and its result becomes this call's result.
        BOOL started = Platform::startOverlappedIo(fd, direction, overlapped, request, done, &associated);
        if (associated)
            return started;
    }

    // Complete it here, waiting for readiness when the descriptor is in non-blocking mode.
    long long result;
    // Waits without a timeout for readiness, then tries again; the attempt itself keeps any
    // partial progress.
    while ((result = request.attempt(fd, request)) == kIoNotReady) {
        pollfd ready{fd, static_cast<short>(direction == IoDirection::Read ? POLLIN : POLLOUT), 0};
        ::poll(&ready, 1, -1);
    }
    if (overlapped) {
        // The overlapped fields are filled with the status and byte count as Windows fills them,
        // so the outcome is recorded even when no completion port is involved.
        const NTSTATUS status =
            result < 0 ? Platform::ntStatusFromWin32Error(static_cast<DWORD>(-result)) : STATUS_SUCCESS;
        overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
        overlapped->InternalHigh = result < 0 ? 0 : static_cast<ULONG_PTR>(result);
    }
    if (result < 0) {
        SetLastError(static_cast<DWORD>(-result));
        return FALSE;
    }
    if (done)
        *done = static_cast<DWORD>(result);
    return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    return transfer(file, IoDirection::Read, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    return transfer(file, IoDirection::Write, const_cast<LPVOID>(buffer), bytesToWrite, bytesWritten, overlapped);
}
