/*
 * Implements the WinSock entry points over non-blocking BSD sockets. Each call resolves its SOCKET
 * through lookupSocket to a SocketObject in the handle table, works on that object's descriptor,
 * and turns errno into a WinSock last error through socketError or sendError. Calls without an
 * OVERLAPPED record try the operation without waiting and, on would-block, wait in poll and try
 * again, unless the socket's nonBlocking flag is set. Overlapped sends and receives go to
 * overlappedSend and overlappedReceive. connect and shutdown update the fields guarded by
 * selectLock, which the event-select watcher reads, and connect rearms that watcher through
 * updateEventSelectWatch.
 */
#include "platform/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/completion_port.h"
#include "platform/winsock_socket.h"

namespace Platform {

SocketObject::SocketObject(int fd, int family, int type)
    : Descriptor(fd, DescriptorKind::Socket), family_(family), type_(type) {}

SocketObject::~SocketObject() {
    // A nonzero watchId means the event-select watcher still has a map entry for this socket, so
    // that entry is dropped here.
    if (watchId != 0) forgetEventSelectWatch(watchId);
    // Outstanding operations end before the members they work on go; the base closes the descriptor.
    detachDescriptor(fd());
}

// Any handle that is not a SocketObject, whether another kind of object or none at all, yields
// null, and the last error becomes WSAENOTSOCK whatever lookupHandle set.
std::shared_ptr<SocketObject> lookupSocket(SOCKET s) {
    std::shared_ptr<SocketObject> socket =
        std::dynamic_pointer_cast<SocketObject>(lookupHandle(reinterpret_cast<HANDLE>(s)));
    if (!socket) SetLastError(WSAENOTSOCK);
    return socket;
}

// Wraps a fresh descriptor in a SocketObject and enters it in the handle table; the handle value
// itself is the SOCKET. When the table refuses it, INVALID_SOCKET comes back with the last error
// WSAENOBUFS.
SOCKET insertSocket(int fd, int family, int type) {
    HANDLE handle = insertHandle(std::make_shared<SocketObject>(fd, family, type));
    if (!handle) {
        SetLastError(WSAENOBUFS);
        return INVALID_SOCKET;
    }
    return reinterpret_cast<SOCKET>(handle);
}

// Lets a failing path end with return socketError(errno): it sets the last error from the errno
// value in the socket context and gives back SOCKET_ERROR.
int socketError(int err) {
    setLastErrorFromErrno(err, ErrnoContext::Socket);
    return SOCKET_ERROR;
}

DWORD sendError(const SocketObject& socket, int err) {
    // EPIPE on a socket whose sending side was not shut down here means the peer ended the
    // connection, which WinSock reports as WSAECONNRESET. After shutdown with SD_SEND or SD_BOTH,
    // EPIPE goes through the errno table like any other error.
    if (err == EPIPE && !socket.localWriteShutdown) return WSAECONNRESET;
    return win32ErrorFromErrno(err, ErrnoContext::Socket);
}

int socketDescriptor(SOCKET s) {
    std::shared_ptr<SocketObject> socket = lookupSocket(s);
    return socket ? socket->fd() : -1;
}

namespace {

// Counts the WSAStartup calls not yet matched by a WSACleanup; only WSACleanup reads it.
std::atomic<int> g_startups{0};

// Waits until the descriptor is ready for the given poll events; false with the last error set when the
// wait itself fails.
bool waitReady(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        // The timeout of -1 waits without limit, so only readiness or a failure ends the loop, and
        // EINTR restarts the wait.
        int r = ::poll(&p, 1, -1);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) {
            socketError(errno);
            return false;
        }
    }
}

// The WSABUF entries as the system's iovec entries; at most IOV_MAX of them go in one call, which then
// moves only part of the data, as a send or receive may.
size_t toIovecs(const WSABUF* buffers, DWORD count, ::iovec* out) {
    // Example: if IOV_MAX were 1024 and count were 1500, entries 0 to 1023 go into this call and
    // the last 476 buffers wait for the caller's next one.
    size_t n = count < IOV_MAX ? count : IOV_MAX;
    for (size_t i = 0; i < n; ++i) {
        out[i].iov_base = buffers[i].buf;
        out[i].iov_len = buffers[i].len;
    }
    return n;
}

int blockingSend(SocketObject& socket, const WSABUF* buffers, DWORD count, DWORD* sent) {
    // Each thread gets its own array, so no call puts IOV_MAX entries on the stack and several
    // threads can send at the same time.
    static thread_local ::iovec iov[IOV_MAX];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = toIovecs(buffers, count, iov);
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT
        // makes each try return at once, leaving any waiting to poll below.
        ssize_t n = ::sendmsg(socket.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // A successful send may move fewer bytes than the buffers hold, and the caller learns
            // only the count.
            if (sent) *sent = static_cast<DWORD>(n);
            SetLastError(ERROR_SUCCESS);
            return 0;
        }
        if (errno == EINTR) continue;
        // Errors other than would-block fail at once. Would-block also fails when the socket's
        // nonBlocking flag is set (WSAEventSelect sets it); otherwise the loop waits for
        // writability and tries again.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || socket.nonBlocking) {
            SetLastError(sendError(socket, errno));
            return SOCKET_ERROR;
        }
        if (!waitReady(socket.fd(), POLLOUT)) return SOCKET_ERROR;
    }
}

int blockingReceive(SocketObject& socket, const WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags) {
    static thread_local ::iovec iov[IOV_MAX];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = toIovecs(buffers, count, iov);
    for (;;) {
        ssize_t n = ::recvmsg(socket.fd(), &msg, MSG_DONTWAIT);
        if (n >= 0) {
            // An n of 0 is the peer's orderly close and comes back as success with 0 bytes.
            if (received) *received = static_cast<DWORD>(n);
            // No receive flags are ever reported, so *flags is cleared.
            if (flags) *flags = 0;
            SetLastError(ERROR_SUCCESS);
            return 0;
        }
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || socket.nonBlocking) return socketError(errno);
        if (!waitReady(socket.fd(), POLLIN)) return SOCKET_ERROR;
    }
}

}  // namespace

DWORD wsaErrorFromGai(int gaiError, int savedErrno) {
    switch (gaiError) {
        case 0: return ERROR_SUCCESS;
        case EAI_NONAME: return WSAHOST_NOT_FOUND;
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
        case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
        case EAI_SERVICE: return WSATYPE_NOT_FOUND;
        case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
        case EAI_BADFLAGS: return WSAEINVAL;
        // EAI_SYSTEM leaves the cause in errno, so the caller must capture errno right after
        // getaddrinfo, before another call changes it.
        case EAI_SYSTEM: return win32ErrorFromErrno(savedErrno, ErrnoContext::Socket);
        // Any code not listed above counts as a permanent failure.
        default: return WSANO_RECOVERY;
    }
}

}  // namespace Platform

using Platform::lookupSocket;
using Platform::socketError;
using Platform::SocketObject;

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    // The low byte of the requested WORD is the major version and the high byte is the minor.
    // Example: MAKEWORD(1,1) is 0x0101 and is accepted as 1.1, MAKEWORD(1,0) is refused, and
    // MAKEWORD(2,0) or MAKEWORD(3,0) are answered with 2.2.
    const BYTE major = versionRequested & 0xFF;
    const BYTE minor = versionRequested >> 8;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    // Zeroing first leaves iMaxSockets, iMaxUdpDg and lpVendorInfo at 0 and null.
    memset(data, 0, sizeof(*data));
    data->wHighVersion = MAKEWORD(2, 2);
    data->wVersion = major >= 2 ? MAKEWORD(2, 2) : versionRequested;
    strcpy(data->szDescription, "WinSock 2.0 over BSD sockets");
    strcpy(data->szSystemStatus, "Running");
    ++Platform::g_startups;
    return 0;
}

int WSACleanup() {
    int current = Platform::g_startups.load();
    // Decrements only while the count is positive. A failed compare_exchange reloads current, and
    // the loop stops once another thread has brought the count to 0, so it never goes below 0.
    while (current > 0 && !Platform::g_startups.compare_exchange_weak(current, current - 1)) {
    }
    // A cleanup without a matching startup fails with WSANOTINITIALISED.
    if (current <= 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET WSASocketW(int family, int type, int protocol, void* protocolInfo, unsigned int group, DWORD) {
    // Protocol info and socket groups are refused, and the flags argument is ignored.
    if (protocolInfo || group) {
        SetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    // Every descriptor is non-blocking, so blocking calls are emulated with poll, and
    // close-on-exec keeps the descriptor out of child processes.
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        socketError(errno);
        return INVALID_SOCKET;
    }
    SOCKET s = Platform::insertSocket(fd, family, type);
    if (s == INVALID_SOCKET) ::close(fd);
    else SetLastError(ERROR_SUCCESS);
    return s;
}

int closesocket(SOCKET s) {
    // Checking first means a handle of another kind is never closed here; such a handle answers
    // WSAENOTSOCK.
    if (!lookupSocket(s)) return SOCKET_ERROR;
    // Closing the handle drops the table's reference; the descriptor closes with the last one (an
    // operation still in flight keeps it, and fails on its own).
    if (!CloseHandle(reinterpret_cast<HANDLE>(s))) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    return 0;
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    // A negative length is refused before the cast to socklen_t, where it would become a huge
    // unsigned value; connect checks the same.
    if (!name || nameLength < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (::bind(socket->fd(), name, static_cast<socklen_t>(nameLength)) != 0) return socketError(errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    if (::listen(socket->fd(), backlog) != 0) return socketError(errno);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    auto socket = lookupSocket(s);
    if (!socket) return INVALID_SOCKET;
    for (;;) {
        // The in/out length is taken afresh from the caller on each pass of the loop.
        socklen_t len = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
        // The accepted descriptor is made non-blocking and close-on-exec at once, like one from
        // WSASocketW.
        int fd = ::accept4(socket->fd(), address, addressLength ? &len : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (addressLength) *addressLength = static_cast<int>(len);
            // The new socket takes the listening socket's family and type.
            SOCKET result = Platform::insertSocket(fd, socket->family(), socket->type());
            if (result == INVALID_SOCKET) ::close(fd);
            else Platform::lookupSocket(result)->wasConnected = true;
            return result;
        }
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || socket->nonBlocking) {
            socketError(errno);
            return INVALID_SOCKET;
        }
        if (!Platform::waitReady(socket->fd(), POLLIN)) return INVALID_SOCKET;
    }
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    if (!name || nameLength < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int r;
    do {
        r = ::connect(socket->fd(), name, static_cast<socklen_t>(nameLength));
    } while (r != 0 && errno == EINTR);
    // Immediate success marks the socket connected and rearms the watcher. Now that getpeername
    // succeeds, a selected FD_CLOSE gets watched.
    if (r == 0) {
        socket->wasConnected = true;
        Platform::updateEventSelectWatch(socket);
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    if (errno != EINPROGRESS) return socketError(errno);
    // When nonBlocking is set, the connect is recorded as pending under selectLock, because the
    // watcher reads the flag there. The watcher is armed for EPOLLOUT and the call returns
    // WSAEWOULDBLOCK, so the outcome arrives as FD_CONNECT.
    if (socket->nonBlocking) {
        {
            std::lock_guard<std::mutex> lock(socket->selectLock);
            socket->connectPending = true;
        }
        Platform::updateEventSelectWatch(socket);
        SetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    // A blocking connect waits for writability and then reads SO_ERROR, which holds the connect's
    // own result: 0 for success, or the errno of the failure.
    if (!Platform::waitReady(socket->fd(), POLLOUT)) return SOCKET_ERROR;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return socketError(errno);
    if (err != 0) return socketError(err);
    socket->wasConnected = true;
    SetLastError(ERROR_SUCCESS);
    return 0;
}

int shutdown(SOCKET s, int how) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    int sysHow;
    switch (how) {
        case SD_RECEIVE: sysHow = SHUT_RD; break;
        case SD_SEND: sysHow = SHUT_WR; break;
        case SD_BOTH: sysHow = SHUT_RDWR; break;
        default: SetLastError(WSAEINVAL); return SOCKET_ERROR;
    }
    // SD_RECEIVE and SD_BOTH set localReadShutdown under selectLock, since the watcher reads it to
    // decide about FD_CLOSE. SD_SEND and SD_BOTH set localWriteShutdown, which sendError reads.
    if (how != SD_SEND) {
        std::lock_guard<std::mutex> lock(socket->selectLock);
        socket->localReadShutdown = true;
    }
    if (how != SD_RECEIVE) socket->localWriteShutdown = true;
    // Both flags are already set when the system call runs, and they stay set if it fails.
    if (::shutdown(socket->fd(), sysHow) != 0) {
        // The peer's close has already ended the connection here; in WinSock the socket stays connected
        // until it is closed.
        if (errno == ENOTCONN && socket->wasConnected) return 0;
        return socketError(errno);
    }
    return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* nameLength) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    if (!name || !nameLength || *nameLength < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // The length goes in as the buffer's size and comes back as the address's size.
    socklen_t len = static_cast<socklen_t>(*nameLength);
    if (::getsockname(socket->fd(), name, &len) != 0) return socketError(errno);
    *nameLength = static_cast<int>(len);
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    if (!name || !nameLength || *nameLength < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    socklen_t len = static_cast<socklen_t>(*nameLength);
    if (::getpeername(socket->fd(), name, &len) != 0) return socketError(errno);
    *nameLength = static_cast<int>(len);
    return 0;
}

int getsockopt(SOCKET s, int level, int option, char* value, int* valueLength) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    if (!value || !valueLength || *valueLength < 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    socklen_t len = static_cast<socklen_t>(*valueLength);
    if (::getsockopt(socket->fd(), level, option, value, &len) != 0) return socketError(errno);
    *valueLength = static_cast<int>(len);
    // The errno value of SO_ERROR is replaced in the caller's buffer by its WinSock code; the size
    // check skips a buffer too small to hold an int.
    if (level == SOL_SOCKET && option == SO_ERROR && len >= sizeof(int)) {
        int err;
        memcpy(&err, value, sizeof(err));
        err = static_cast<int>(Platform::win32ErrorFromErrno(err, Platform::ErrnoContext::Socket));
        memcpy(value, &err, sizeof(err));
    }
    return 0;
}

int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    // These WinSock-only options answer success before reaching the system, where their numbers
    // have no WinSock meaning.
    if (level == SOL_SOCKET && (option == SO_UPDATE_CONNECT_CONTEXT || option == SO_UPDATE_ACCEPT_CONTEXT))
        return 0;
    // A zero length with a null value is allowed, but a null value with a positive length is not.
    if (valueLength < 0 || (valueLength > 0 && !value)) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (::setsockopt(socket->fd(), level, option, static_cast<const void*>(value), static_cast<socklen_t>(valueLength)) != 0)
        return socketError(errno);
    return 0;
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags, _OVERLAPPED* overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    // Nonzero flags answer WSAEOPNOTSUPP ahead of the other checks. A completion routine, or null
    // buffers with a nonzero count, answer WSAEINVAL. Null buffers with a count of 0 pass.
    if (flags != 0 || completionRoutine || (!buffers && bufferCount)) {
        SetLastError(flags != 0 ? WSAEOPNOTSUPP : WSAEINVAL);
        return SOCKET_ERROR;
    }
    // With an OVERLAPPED record the send goes through the completion-port path; without one it
    // waits as blockingSend does.
    if (overlapped) return Platform::overlappedSend(socket, buffers, bufferCount, bytesSent, overlapped);
    return Platform::blockingSend(*socket, buffers, bufferCount, bytesSent);
}

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
            _OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
    auto socket = lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    // flags may be null, but when given it must point at 0.
    if ((flags && *flags != 0) || completionRoutine || (!buffers && bufferCount)) {
        SetLastError(flags && *flags != 0 ? WSAEOPNOTSUPP : WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (overlapped) return Platform::overlappedReceive(socket, buffers, bufferCount, bytesReceived, overlapped);
    return Platform::blockingReceive(*socket, buffers, bufferCount, bytesReceived, flags);
}
