/*
 * Builds connected endpoints through the platform layer: an anonymous pipe, a socketpair wrapped
 * as handles, and a loopback listener. The listener binds to port 0 of the loopback address, so
 * the system picks the port, which getsockname then writes back into m_address. Failures are
 * recorded as non-fatal gtest expectations, so construction carries on and the test fails at its
 * end.
 */
#include "support/connected_ends.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/descriptor.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/pipe.h"

namespace TestSupport {

PipePair::PipePair() {
    EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0));
}

PipePair::~PipePair() {
    if (read) CloseHandle(read);
    if (write) CloseHandle(write);
}

SocketPair::SocketPair() {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    a = Platform::handleFromDescriptor(fds[0]);
    b = Platform::handleFromDescriptor(fds[1]);
}

SocketPair::~SocketPair() {
    if (a) CloseHandle(a);
    if (b) CloseHandle(b);
}

// m_address starts zeroed, so its port is 0 when bind runs.
LoopbackListener::LoopbackListener(int family, int backlog) : m_family(family) {
    m_socket = WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(m_socket, INVALID_SOCKET);
    if (family == AF_INET6) {
        auto* sin = reinterpret_cast<sockaddr_in6*>(&m_address);
        sin->sin6_family = AF_INET6;
        sin->sin6_addr = in6addr_loopback;
        m_addressLength = sizeof(sockaddr_in6);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&m_address);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_addressLength = sizeof(sockaddr_in);
    }
    auto* address = reinterpret_cast<sockaddr*>(&m_address);
    EXPECT_EQ(::bind(m_socket, address, m_addressLength), 0);
    EXPECT_EQ(::listen(m_socket, backlog), 0);
    // m_addressLength is both the buffer size and, afterwards, the length actually written.
    EXPECT_EQ(::getsockname(m_socket, address, &m_addressLength), 0);
}

LoopbackListener::~LoopbackListener() {
    // Connections made by fill() are owned here and closed with the listener.
    for (SOCKET s : m_held) closesocket(s);
    closesocket(m_socket);
}

uint16_t LoopbackListener::port() const {
    return ntohs(m_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(m_address).sin6_port
                                      : reinterpret_cast<const sockaddr_in&>(m_address).sin_port);
}

SOCKET LoopbackListener::accept() {
    return ::accept(m_socket, nullptr, nullptr);
}

std::future<SOCKET> LoopbackListener::acceptInBackground() {
    // The task captures this, so the listener must outlive the future's wait.
    return std::async(std::launch::async, [this] { return accept(); });
}

// Makes up to 64 connections. After each one it stops as soon as a connect neither completes at
// once nor becomes writable within 300 ms, which shows that the backlog is full.
void LoopbackListener::fill() {
    for (int i = 0; i < 64; ++i) {
        SOCKET s = WSASocketW(m_family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        m_held.push_back(s);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WSAEventSelect(s, event, FD_CONNECT);
        // A connect counts as pending only when it returned WSAEWOULDBLOCK rather than succeeding
        // or failing outright.
        bool pending = ::connect(s, socketAddress(), socketAddressLength()) != 0 &&
                       WSAGetLastError() == static_cast<int>(WSAEWOULDBLOCK);
        pollfd p{Platform::socketDescriptor(s), POLLOUT, 0};
        pending = pending && ::poll(&p, 1, 300) == 0;
        // The event only served the select for this attempt. The socket stays in m_held, so the
        // queued connection keeps its backlog slot.
        CloseHandle(event);
        if (pending) return;
    }
    // Reached only when all 64 connections were accepted into the backlog.
    ADD_FAILURE() << "the backlog never filled";
}

}  // namespace TestSupport
