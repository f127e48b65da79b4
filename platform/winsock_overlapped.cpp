// Overlapped socket calls (WSASend, WSARecv, ConnectEx, AcceptEx) as attempts on the completion port's
// descriptors, and the extension-function look-up that hands out ConnectEx and AcceptEx.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/completion_port.h"
#include "platform/winsock.h"
#include "platform/winsock_socket.h"

namespace Platform {
namespace {

// The attempt functions below return a byte count when done, kIoNotReady when the descriptor is
// not ready yet, or a negated Win32 error code as built here.
long long fromErrno(int err) { return -static_cast<long long>(win32ErrorFromErrno(err, ErrnoContext::Socket)); }

// Both values are compared because EAGAIN and EWOULDBLOCK are equal on some systems and distinct
// on others.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void copyEntries(std::vector<::iovec>& out, const WSABUF* buffers, DWORD count) {
    // The count is capped at IOV_MAX, so buffers past that limit are left out and such a transfer
    // can come out short. Only the WSABUF array is copied; each iovec still points at the caller's
    // data.
    out.resize(count < IOV_MAX ? count : IOV_MAX);
    for (size_t i = 0; i < out.size(); ++i) out[i] = ::iovec{buffers[i].buf, buffers[i].len};
}

// The context is the SocketObject rather than the entry vector, because sendError needs the
// socket's state to pick the WinSock code of a failure.
long long attemptSend(int fd, IoRequest& request) {
    auto* socket = static_cast<SocketObject*>(request.context);
    std::vector<::iovec>* entries = &socket->sendEntries;
    msghdr msg{};
    msg.msg_iov = entries->data();
    msg.msg_iovlen = entries->size();
    for (;;) {
        // MSG_NOSIGNAL turns a send on a closed connection into EPIPE instead of a signal.
        // MSG_DONTWAIT keeps the attempt from blocking even on a blocking socket.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return wouldBlock(errno) ? kIoNotReady : -static_cast<long long>(sendError(*socket, errno));
    }
}

// The context is the socket's receiveEntries vector itself. A result of 0 from a stream socket is
// the peer's orderly close and is reported as a zero-byte completion.
long long attemptReceive(int fd, IoRequest& request) {
    auto* entries = static_cast<std::vector<::iovec>*>(request.context);
    msghdr msg{};
    msg.msg_iov = entries->data();
    msg.msg_iovlen = entries->size();
    for (;;) {
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return wouldBlock(errno) ? kIoNotReady : fromErrno(errno);
    }
}

// The first attempt starts the connect (flags 1 afterwards); later ones look whether it ended.
long long attemptConnect(int fd, IoRequest& request) {
    auto* socket = static_cast<SocketObject*>(request.context);
    if (request.flags == 0) {
        request.flags = 1;
        int r;
        do {
            r = ::connect(fd, reinterpret_cast<const sockaddr*>(&socket->connectAddress), socket->connectAddressLength);
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            socket->wasConnected = true;
            return 0;
        }
        // EINPROGRESS means the connect goes on in the background; flags is already 1, so the next
        // attempt takes the SO_ERROR path below.
        return errno == EINPROGRESS ? kIoNotReady : fromErrno(errno);
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it. A refused or unreachable connect shows up here as a nonzero
    // err and is mapped like any errno.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fromErrno(errno);
    if (err != 0) return fromErrno(err);
    // An SO_ERROR of 0 is also what a connect still in progress reports, so a zero-timeout poll
    // for writability confirms the connect has really ended.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
        socket->wasConnected = true;
        return 0;
    }
    return kIoNotReady;
}

// AcceptEx writes the two addresses after the received data: a length then the address, in areas of the
// sizes the caller reserved.
void storeAddress(unsigned char* area, DWORD areaLength, const sockaddr_storage& address, socklen_t length) {
    int n = static_cast<int>(length);
    // If the area cannot hold the length and the address, only a length of 0 is written. Example:
    // an IPv6 address is 28 bytes, so it needs 4 + 28 = 32, exactly the minimum area acceptEx
    // accepts.
    if (areaLength < sizeof(int) + static_cast<DWORD>(n)) n = 0;
    memcpy(area, &n, sizeof(int));
    memcpy(area + sizeof(int), &address, static_cast<size_t>(n));
}

long long attemptAccept(int fd, IoRequest& request) {
    auto* listener = static_cast<SocketObject*>(request.context);
    sockaddr_storage remote{};
    socklen_t remoteLength = sizeof(remote);
    int accepted;
    do {
        // The accepted descriptor is made non-blocking and close-on-exec at creation, before dup3
        // puts it in place.
        accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) return wouldBlock(errno) ? kIoNotReady : fromErrno(errno);
    // The connection takes the place of the socket the caller made for it.
    SocketObject* target = listener->acceptTarget;
    // The connection will reuse the target's descriptor number, so that number's registration is
    // forgotten before dup3 swaps the open file behind it.
    forgetRegistration(target->fd());
    // dup3 closes the target's old socket and makes its descriptor refer to the connection, so the
    // caller's SOCKET handle stays valid. The temporary descriptor is closed on both paths.
    if (::dup3(accepted, target->fd(), O_CLOEXEC) < 0) {
        long long failure = fromErrno(errno);
        ::close(accepted);
        return failure;
    }
    ::close(accepted);
    target->wasConnected = true;
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    ::getsockname(target->fd(), reinterpret_cast<sockaddr*>(&local), &localLength);
    // The local area starts at acceptOutput and the remote area follows it after acceptLocalLength
    // bytes. This is the layout getAcceptExSockaddrs reads back when receiveDataLength is 0.
    storeAddress(listener->acceptOutput, listener->acceptLocalLength, local, localLength);
    storeAddress(listener->acceptOutput + listener->acceptLocalLength, listener->acceptRemoteLength, remote,
                 remoteLength);
    return 0;
}

// The Windows result of startOverlappedIo for a WinSock call: 0 when done at once, else SOCKET_ERROR.
int socketResult(BOOL started, DWORD* bytes, DWORD done) {
    if (started) {
        if (bytes) *bytes = done;
        // The last error is cleared so that a caller reading WSAGetLastError after a success sees
        // no stale code.
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    return SOCKET_ERROR;
}

BOOL connectEx(SOCKET s, const sockaddr* name, int nameLength, void* sendBuffer, DWORD sendDataLength,
               DWORD* bytesSent, _OVERLAPPED* overlapped) {
    auto socket = lookupSocket(s);
    if (!socket) return FALSE;
    // A missing overlapped record or name gives WSAEFAULT. An oversized name, or send data passed
    // with the connect (which is not supported), gives WSAEINVAL.
    if (!name || nameLength <= 0 || static_cast<size_t>(nameLength) > sizeof(sockaddr_storage) || !overlapped ||
        (sendBuffer && sendDataLength)) {
        SetLastError(!overlapped || !name ? WSAEFAULT : WSAEINVAL);
        return FALSE;
    }
    // As in WinSock, the socket must be bound first.
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    // An unbound socket reports port 0 here, so that case is refused just like a failed
    // getsockname.
    if (::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        (local.ss_family == AF_INET && reinterpret_cast<sockaddr_in&>(local).sin_port == 0) ||
        (local.ss_family == AF_INET6 && reinterpret_cast<sockaddr_in6&>(local).sin6_port == 0)) {
        SetLastError(WSAEINVAL);
        return FALSE;
    }
    // The name is copied into the socket because attemptConnect reads it on later attempts, after
    // the caller's name may be gone. nameLength was checked against the storage size above.
    memcpy(&socket->connectAddress, name, static_cast<size_t>(nameLength));
    socket->connectAddressLength = static_cast<socklen_t>(nameLength);
    IoRequest request;
    request.attempt = attemptConnect;
    request.context = socket.get();
    DWORD done = 0;
    BOOL started = startOverlappedIo(socket->fd(), IoDirection::Write, overlapped, request, &done);
    // No data is ever sent with the connect, so bytesSent is always 0.
    if (started && bytesSent) *bytesSent = 0;
    return started;
}

BOOL acceptEx(SOCKET listenSocket, SOCKET acceptSocket, void* outputBuffer, DWORD receiveDataLength,
              DWORD localAddressLength, DWORD remoteAddressLength, DWORD* bytesReceived, _OVERLAPPED* overlapped) {
    auto listener = lookupSocket(listenSocket);
    // The target is looked up only when the listener is valid, so the last error reflects the
    // first handle that failed.
    auto target = listener ? lookupSocket(acceptSocket) : nullptr;
    if (!listener || !target) return FALSE;
    if (!outputBuffer || !overlapped) {
        SetLastError(WSAEFAULT);
        return FALSE;
    }
    // Receiving the first data with the connection is not offered: nothing here asks for it.
    if (receiveDataLength != 0 || localAddressLength < sizeof(sockaddr_in) + 16 ||
        remoteAddressLength < sizeof(sockaddr_in) + 16) {
        SetLastError(WSAEINVAL);
        return FALSE;
    }
    // attemptAccept receives only the listener as context, so the target and output layout are
    // parked on the listener until the accept runs.
    listener->acceptTarget = target.get();
    listener->acceptOutput = static_cast<unsigned char*>(outputBuffer);
    listener->acceptLocalLength = localAddressLength;
    listener->acceptRemoteLength = remoteAddressLength;
    IoRequest request;
    request.attempt = attemptAccept;
    request.context = listener.get();
    DWORD done = 0;
    BOOL started = startOverlappedIo(listener->fd(), IoDirection::Read, overlapped, request, &done);
    if (started && bytesReceived) *bytesReceived = 0;
    return started;
}

// This reads the length fields storeAddress wrote. The returned pointers point into the caller's
// buffer, not into copies. The remote area's size is not needed, because the remote area begins
// right after the local area.
void getAcceptExSockaddrs(void* outputBuffer, DWORD receiveDataLength, DWORD localAddressLength, DWORD,
                          sockaddr** localSockaddr, int* localSockaddrLength, sockaddr** remoteSockaddr,
                          int* remoteSockaddrLength) {
    auto* local = static_cast<unsigned char*>(outputBuffer) + receiveDataLength;
    unsigned char* remote = local + localAddressLength;
    memcpy(localSockaddrLength, local, sizeof(int));
    memcpy(remoteSockaddrLength, remote, sizeof(int));
    *localSockaddr = reinterpret_cast<sockaddr*>(local + sizeof(int));
    *remoteSockaddr = reinterpret_cast<sockaddr*>(remote + sizeof(int));
}

}  // namespace

int overlappedSend(const std::shared_ptr<SocketObject>& socket, const WSABUF* buffers, DWORD count, DWORD* sent,
                   _OVERLAPPED* overlapped) {
    // The entries must sit in the socket before the start call, because attemptSend may run now or
    // later from the port.
    copyEntries(socket->sendEntries, buffers, count);
    IoRequest request;
    request.attempt = attemptSend;
    request.context = socket.get();
    DWORD done = 0;
    BOOL started = startOverlappedIo(socket->fd(), IoDirection::Write, overlapped, request, &done);
    return socketResult(started, sent, done);
}

int overlappedReceive(const std::shared_ptr<SocketObject>& socket, const WSABUF* buffers, DWORD count,
                      DWORD* received, _OVERLAPPED* overlapped) {
    copyEntries(socket->receiveEntries, buffers, count);
    IoRequest request;
    request.attempt = attemptReceive;
    // Unlike send, receive hands the entry vector itself to the attempt, since no socket state is
    // needed to map its errors.
    request.context = &socket->receiveEntries;
    DWORD done = 0;
    BOOL started = startOverlappedIo(socket->fd(), IoDirection::Read, overlapped, request, &done);
    return socketResult(started, received, done);
}

}  // namespace Platform

int WSAIoctl(SOCKET s, DWORD controlCode, void* inBuffer, DWORD inBufferLength, void* outBuffer,
             DWORD outBufferLength, DWORD* bytesReturned, _OVERLAPPED* overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
    // lookupSocket has already set WSAENOTSOCK for an unknown handle.
    if (!Platform::lookupSocket(s)) return SOCKET_ERROR;
    // Only the synchronous extension-function query is supported; any other control code, or a
    // request made overlapped or with a completion routine, is WSAEOPNOTSUPP.
    if (controlCode != SIO_GET_EXTENSION_FUNCTION_POINTER || overlapped || completionRoutine) {
        SetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (!inBuffer || inBufferLength < sizeof(WSAGUID) || !outBuffer || outBufferLength < sizeof(void*)) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    WSAGUID id;
    // The GUID is copied out instead of cast, so the caller's buffer need not be aligned.
    memcpy(&id, inBuffer, sizeof(id));
    auto same = [&id](const WSAGUID& other) { return memcmp(&id, &other, sizeof(id)) == 0; };
    void* function = nullptr;
    if (same(WSAID_CONNECTEX)) function = reinterpret_cast<void*>(&Platform::connectEx);
    else if (same(WSAID_ACCEPTEX)) function = reinterpret_cast<void*>(&Platform::acceptEx);
    else if (same(WSAID_GETACCEPTEXSOCKADDRS)) function = reinterpret_cast<void*>(&Platform::getAcceptExSockaddrs);
    if (!function) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // The function's address is written as raw pointer bytes; the caller casts it back to the
    // matching type, such as LPFN_CONNECTEX.
    memcpy(outBuffer, &function, sizeof(function));
    if (bytesReturned) *bytesReturned = sizeof(function);
    SetLastError(ERROR_SUCCESS);
    return 0;
}
