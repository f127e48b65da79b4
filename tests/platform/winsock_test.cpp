/*
 * These tests exercise the WinSock layer over loopback TCP: startup counting, blocking send and
 * receive with WinSock error codes, WSAEventSelect reports of connect and close, and overlapped
 * AcceptEx, ConnectEx, WSARecv and WSASend completing through an I/O completion port. They also
 * check GetAddrInfoW results and error mapping. The helpers make overlapped sockets, set up a
 * listener on a system-chosen port, fetch extension function pointers through WSAIoctl, and take a
 * single packet off a port while checking which operation it belongs to. Each test makes and
 * closes its own sockets.
 */
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/completion_port.h"
#include "platform/event.h"
#include "platform/wait.h"
#include "support/peer_process.h"

namespace {

// The port goes into network order; 0 lets bind choose one.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// WSA_FLAG_OVERLAPPED lets the socket be associated with a completion port. EXPECT is used because
// gtest's ASSERT cannot appear in a function that returns a value.
SOCKET newSocket(int family = AF_INET) {
    SOCKET s = WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(s, INVALID_SOCKET);
    return s;
}

// A listening socket on a free loopback port.
SOCKET listener(uint16_t& port, int backlog = 16) {
    // After binding to port 0, getsockname reads back the port the system picked and hands it out
    // through the parameter.
    SOCKET s = newSocket();
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(s, backlog), 0);
    int len = sizeof(a);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    return s;
}

// Binds to the wildcard address and any port, because ConnectEx refuses an unbound socket.
void bindAny(SOCKET s) {
    sockaddr_in any = loopback(0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
}

// Looks up an extension function by its GUID. The input buffer is non-const in WSAIoctl's
// signature, hence the const_cast. The pointer stays null if the lookup fails, which callers
// check.
template <class F>
F extension(SOCKET s, const WSAGUID& id) {
    F function = nullptr;
    DWORD bytes = 0;
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, const_cast<WSAGUID*>(&id), sizeof(id), &function,
                       sizeof(function), &bytes, nullptr, nullptr),
              0);
    return function;
}

// Waits for one completion and returns its Win32 status.
DWORD completion(HANDLE port, OVERLAPPED* expected, DWORD& bytes) {
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    EXPECT_TRUE(GetQueuedCompletionStatusEx(port, &entry, 1, &removed, 10000, FALSE));
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(entry.lpOverlapped, expected);
    bytes = static_cast<DWORD>(expected->InternalHigh);
    return RtlNtStatusToDosError(static_cast<NTSTATUS>(expected->Internal));
}

}  // namespace

TEST(WinSock, StartupIsCountedAndCleanupWithoutStartupFails) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    // The refused 1.0 request adds no reference: one cleanup succeeds and the second fails with
    // WSANOTINITIALISED.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), static_cast<int>(WSAVERNOTSUPPORTED));
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSANOTINITIALISED));
}

TEST(WinSock, BlockingCallsMoveDataAndReportWinSockErrors) {
    uint16_t port;
    SOCKET server = listener(port);
    SOCKET client = newSocket();
    sockaddr_in to = loopback(port);
    // The listen backlog queues the connection, so connect returns before accept is called.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    SOCKET accepted = accept(server, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);

    char text[] = "hello";
    WSABUF out{5, text};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(client, &out, 1, &sent, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sent, 5u);
    char buf[16] = {};
    WSABUF in{sizeof(buf), buf};
    DWORD received = 0, flags = 0;
    ASSERT_EQ(WSARecv(accepted, &in, 1, &received, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buf, received), "hello");

    // The orderly close reads as 0 bytes; a send after our own shutdown is WSAESHUTDOWN, not SIGPIPE.
    ASSERT_EQ(shutdown(client, SD_SEND), 0);
    // After the client's SD_SEND shutdown, the peer's receive succeeds with 0 bytes.
    ASSERT_EQ(WSARecv(accepted, &in, 1, &received, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(WSASend(client, &out, 1, &sent, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAESHUTDOWN));

    EXPECT_EQ(closesocket(accepted), 0);
    EXPECT_EQ(closesocket(client), 0);
    EXPECT_EQ(closesocket(server), 0);
    // A second close of the same socket fails with WSAENOTSOCK.
    EXPECT_EQ(closesocket(client), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENOTSOCK));

    // The listener is closed, so nothing accepts on that port any more.
    SOCKET refused = newSocket();
    ASSERT_EQ(connect(refused, reinterpret_cast<sockaddr*>(&to), sizeof(to)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAECONNREFUSED));
    closesocket(refused);
}

TEST(WinSock, EventSelectReportsConnectAndThePeersClose) {
    uint16_t port;
    SOCKET server = listener(port);
    SOCKET client = newSocket();
    // The event is manual-reset, so it stays signalled until it is reset or enumerated.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(WSAEventSelect(client, event, FD_CONNECT), 0);
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);  // nothing before the connect starts
    sockaddr_in to = loopback(port);
    int r = connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // After WSAEventSelect the socket is non-blocking, so connect may finish at once on loopback
    // or return WSAEWOULDBLOCK and signal FD_CONNECT later.
    if (r != 0) {
        EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEWOULDBLOCK));
        ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
        WSANETWORKEVENTS events;
        ASSERT_EQ(WSAEnumNetworkEvents(client, event, &events), 0);
        EXPECT_EQ(events.lNetworkEvents, FD_CONNECT);
        EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], 0);
    }
    SOCKET accepted = accept(server, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);

    // This clears a signal that a connect completing at once may have left, since in that case no
    // enumeration reset it.
    ASSERT_EQ(ResetEvent(event), TRUE);
    // Selecting again replaces the mask, so only FD_CLOSE can now signal.
    ASSERT_EQ(WSAEventSelect(client, event, FD_CLOSE), 0);
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    closesocket(accepted);
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    WSANETWORKEVENTS events;
    ASSERT_EQ(WSAEnumNetworkEvents(client, event, &events), 0);
    EXPECT_EQ(events.lNetworkEvents, FD_CLOSE);

    // A refused connect reports FD_CONNECT with the WinSock code.
    SOCKET refused = newSocket();
    ASSERT_EQ(WSAEventSelect(refused, event, FD_CONNECT), 0);
    // The listener is closed before the connect so that it is refused. Because connect may be
    // non-blocking, the refusal arrives either at once or through FD_CONNECT.
    closesocket(server);
    ASSERT_EQ(connect(refused, reinterpret_cast<sockaddr*>(&to), sizeof(to)), SOCKET_ERROR);
    if (WSAGetLastError() == static_cast<int>(WSAEWOULDBLOCK)) {
        ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
        ASSERT_EQ(WSAEnumNetworkEvents(refused, event, &events), 0);
        EXPECT_EQ(events.lNetworkEvents, FD_CONNECT);
        EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], static_cast<int>(WSAECONNREFUSED));
    } else {
        EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAECONNREFUSED));
    }
    closesocket(refused);
    closesocket(client);
    CloseHandle(event);
}

TEST(WinSock, OverlappedCallsCompleteThroughThePort) {
    // The port is created unassociated, and each socket is then attached to it with key 0.
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    uint16_t serverPort;
    SOCKET server = listener(serverPort);
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(server), port, 0, 0), port);
    SOCKET client = newSocket();
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(client), port, 0, 0), port);
    SOCKET accepted = newSocket();
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(accepted), port, 0, 0), port);

    auto acceptEx = extension<LPFN_ACCEPTEX>(server, WSAID_ACCEPTEX);
    auto getSockaddrs = extension<LPFN_GETACCEPTEXSOCKADDRS>(server, WSAID_GETACCEPTEXSOCKADDRS);
    auto connectEx = extension<LPFN_CONNECTEX>(client, WSAID_CONNECTEX);
    ASSERT_TRUE(acceptEx && getSockaddrs && connectEx);

    // Each address slot must be 16 bytes larger than the largest address. With a receive length of
    // 0, AcceptEx completes on the connection alone, without waiting for data.
    unsigned char addresses[2 * (sizeof(sockaddr_in6) + 16)];
    OVERLAPPED acceptOv{};
    DWORD bytes = 0;
    // No client has connected yet, so AcceptEx returns FALSE with ERROR_IO_PENDING.
    ASSERT_FALSE(acceptEx(server, accepted, addresses, 0, sizeof(sockaddr_in6) + 16, sizeof(sockaddr_in6) + 16,
                          &bytes, &acceptOv));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    // ConnectEx wants a bound socket, as in WinSock.
    sockaddr_in to = loopback(serverPort);
    OVERLAPPED connectOv{};
    ASSERT_FALSE(connectEx(client, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &connectOv));
    EXPECT_EQ(GetLastError(), WSAEINVAL);
    bindAny(client);
    BOOL connected = connectEx(client, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &connectOv);
    ASSERT_TRUE(connected || GetLastError() == ERROR_IO_PENDING);

    // Two completions come, in either order.
    for (int i = 0; i < 2; ++i) {
        OVERLAPPED_ENTRY entry{};
        ULONG removed = 0;
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port, &entry, 1, &removed, 10000, FALSE));
        ASSERT_TRUE(entry.lpOverlapped == &acceptOv || entry.lpOverlapped == &connectOv);
        EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(entry.lpOverlapped->Internal)), 0u);
    }
    sockaddr *local, *remote;
    int localLength, remoteLength;
    // The same lengths as AcceptEx are passed so the packed addresses are parsed correctly. The
    // accepted socket's local port is the listener's.
    getSockaddrs(addresses, 0, sizeof(sockaddr_in6) + 16, sizeof(sockaddr_in6) + 16, &local, &localLength, &remote,
                 &remoteLength);
    ASSERT_EQ(remoteLength, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(local)->sin_port), serverPort);
    // With no value given, the SO_UPDATE_CONNECT_CONTEXT call must succeed on the ConnectEx
    // socket.
    EXPECT_EQ(setsockopt(client, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0), 0);

    // A receive with nothing to read goes pending and completes when data comes.
    char buf[64];
    WSABUF in{sizeof(buf), buf};
    OVERLAPPED recvOv{};
    DWORD received = 0, flags = 0;
    // Nothing has been sent yet, so the receive goes pending.
    ASSERT_EQ(WSARecv(accepted, &in, 1, &received, &flags, &recvOv, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), static_cast<int>(WSA_IO_PENDING));
    char text[] = "overlapped";
    WSABUF out{10, text};
    OVERLAPPED sendOv{};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(client, &out, 1, &sent, 0, &sendOv, nullptr), 0);  // done at once
    EXPECT_EQ(sent, 10u);
    DWORD n;
    EXPECT_EQ(completion(port, &sendOv, n), 0u);  // no skip mode: a packet comes anyway
    // The receive's byte count comes from InternalHigh: 10 bytes, the whole text.
    EXPECT_EQ(completion(port, &recvOv, n), 0u);
    EXPECT_EQ(std::string(buf, n), "overlapped");

    // A cancelled receive completes with ERROR_OPERATION_ABORTED.
    ASSERT_EQ(WSARecv(accepted, &in, 1, &received, &flags, &recvOv, nullptr), SOCKET_ERROR);
    ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(accepted), &recvOv));
    EXPECT_EQ(completion(port, &recvOv, n), ERROR_OPERATION_ABORTED);

    closesocket(accepted);
    closesocket(client);

    // A refused ConnectEx completes with WSAECONNREFUSED.
    SOCKET refused = newSocket();
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(refused), port, 0, 0), port);
    bindAny(refused);
    closesocket(server);
    // connectOv is reused after its earlier packet was taken. The refusal arrives either at once
    // or as a completion status.
    if (!connectEx(refused, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &connectOv)) {
        if (GetLastError() == ERROR_IO_PENDING) {
            EXPECT_EQ(completion(port, &connectOv, n), WSAECONNREFUSED);
        } else {
            EXPECT_EQ(GetLastError(), WSAECONNREFUSED);
        }
    } else {
        ADD_FAILURE() << "connected to a closed port";
    }
    closesocket(refused);
    CloseHandle(port);
}

TEST(WinSock, GetAddrInfoWListsEachAddressOnceAndMapsErrors) {
    ADDRINFOW hints{};
    ADDRINFOW* result = nullptr;
    // Zeroed hints allow any family and socket type, yet only one entry comes back.
    ASSERT_EQ(GetAddrInfoW(L"127.0.0.1", L"443", &hints, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->ai_next, nullptr);  // the resolver repeats it per socket type; WinSock does not
    EXPECT_EQ(result->ai_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_port), 443);
    FreeAddrInfoW(result);

    // The service name https maps to port 443 and the IPv6 literal gives AF_INET6.
    ASSERT_EQ(GetAddrInfoW(L"::1", L"https", &hints, &result), 0);
    EXPECT_EQ(result->ai_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_port), 443);
    FreeAddrInfoW(result);

    // An unknown host fails with WSAHOST_NOT_FOUND and leaves result null. An unknown service
    // fails with WSATYPE_NOT_FOUND.
    EXPECT_EQ(GetAddrInfoW(L"no-such-host.invalid", nullptr, &hints, &result), static_cast<int>(WSAHOST_NOT_FOUND));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(GetAddrInfoW(L"127.0.0.1", L"no-such-service", &hints, &result), static_cast<int>(WSATYPE_NOT_FOUND));
    // Hints with a non-null ai_next fail with WSAEINVAL.
    ADDRINFOW bad{};
    bad.ai_next = &hints;
    EXPECT_EQ(GetAddrInfoW(L"127.0.0.1", nullptr, &bad, &result), static_cast<int>(WSAEINVAL));
}
