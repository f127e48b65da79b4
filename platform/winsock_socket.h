#pragma once
// The object behind a SOCKET handle, shared by the blocking and the overlapped socket calls.

#include <sys/uio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/descriptor.h"
#include "platform/winsock.h"

namespace Platform {

class SocketObject : public Descriptor {
public:
    SocketObject(int fd, int family, int type);
    ~SocketObject() override;

    int family() const { return family_; }
    int type() const { return type_; }

    // Event selection (WSAEventSelect); guarded by selectLock.
    std::mutex selectLock;
    HANDLE selectEvent = nullptr;
    long selectedEvents = 0;
    long recordedEvents = 0;
    int recordedErrors[FD_MAX_EVENTS] = {};
    bool nonBlocking = false;       // set by an event selection, as WinSock does
    bool connectPending = false;    // a non-blocking connect is under way
    bool localReadShutdown = false; // the socket's own shutdown is not the peer's close
    bool closeSeen = false;         // the peer's close is reported once
    // A send on a connection the peer reset is WSAECONNRESET in WinSock; EPIPE means WSAESHUTDOWN only
    // after the socket's own shutdown of sending.
    std::atomic<bool> localWriteShutdown{false};
    uint64_t watchId = 0;           // key of the event-select thread's registration, 0 = none
    // Set once a connect or accept succeeded: WinSock still takes a shutdown after the peer closed.
    std::atomic<bool> wasConnected{false};

    // What an outstanding overlapped operation works on, one per direction (the port allows no more):
    // WinSock lets the caller drop its WSABUF array once the call returns, so the entries are copied.
    std::vector<::iovec> receiveEntries;
    std::vector<::iovec> sendEntries;
    sockaddr_storage connectAddress{};
    socklen_t connectAddressLength = 0;
    // AcceptEx on a listening socket: the socket that takes the connection and where the addresses go.
    SocketObject* acceptTarget = nullptr;
    unsigned char* acceptOutput = nullptr;
    DWORD acceptLocalLength = 0;
    DWORD acceptRemoteLength = 0;

private:
    const int family_;
    const int type_;
};

// The socket behind a handle; null with the last error WSAENOTSOCK.
std::shared_ptr<SocketObject> lookupSocket(SOCKET s);
// Enters a descriptor into the handle table as a socket; INVALID_SOCKET (and the descriptor closed) when
// the table is full.
SOCKET insertSocket(int fd, int family, int type);
// Sets the last error from errno (socket context) and returns SOCKET_ERROR.
int socketError(int err);
// The WinSock code of a failed send.
DWORD sendError(const SocketObject& socket, int err);
// Re-arms the event-select watch after the socket's state changed (a connect began or ended).
void updateEventSelectWatch(const std::shared_ptr<SocketObject>& socket);
void forgetEventSelectWatch(uint64_t watchId);

// WSASend and WSARecv with an OVERLAPPED record.
int overlappedSend(const std::shared_ptr<SocketObject>& socket, const WSABUF* buffers, DWORD count, DWORD* sent,
                   _OVERLAPPED* overlapped);
int overlappedReceive(const std::shared_ptr<SocketObject>& socket, const WSABUF* buffers, DWORD count,
                      DWORD* received, _OVERLAPPED* overlapped);

}  // namespace Platform
