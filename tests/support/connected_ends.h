#pragma once
// Connected ends for tests of overlapped and socket I/O, made with the platform layer: a pipe, a pair of
// local stream sockets, and a listening loopback socket whose connections a test accepts on a thread of
// its own.

#include <cstdint>
#include <future>
#include <vector>

#include "platform/winsock.h"

namespace TestSupport {

// Both ends of an anonymous pipe, as handles; closed with the object.
struct PipePair {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    PipePair();
    ~PipePair();
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;
};

// A connected pair of local stream sockets, as descriptor handles; closed with the object.
struct SocketPair {
    HANDLE a = nullptr;
    HANDLE b = nullptr;
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// A listening socket on a free port of 127.0.0.1 (or ::1). Accepted sockets belong to the caller.
class LoopbackListener {
public:
    explicit LoopbackListener(int family = AF_INET, int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    SOCKET socket() const { return m_socket; }
    const sockaddr* socketAddress() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    int socketAddressLength() const { return m_addressLength; }
    uint16_t port() const;

    // Blocks until a connection comes.
    SOCKET accept();
    // Accepts one connection on a thread of its own; the future's get() gives the socket.
    std::future<SOCKET> acceptInBackground();
    // Fills the backlog with connections nobody accepts, so that the next connect waits; needs a backlog
    // of 0.
    void fill();

private:
    int m_family;
    SOCKET m_socket = INVALID_SOCKET;
    sockaddr_storage m_address{};
    int m_addressLength = 0;
    std::vector<SOCKET> m_held;
};

}  // namespace TestSupport
