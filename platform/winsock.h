#pragma once
// Windows Sockets 2 as the program calls it, over BSD sockets. A SOCKET is a handle of the process-wide
// handle table (platform/handle.h) for an object that owns the descriptor, so that it can be given to the
// calls that take a HANDLE (completion ports, CancelIoEx) as on Windows. Failures set the last error to a
// WinSock code (WSAGetLastError reads the same value as GetLastError).
//
// The socket-address structures, the address families and the option levels are the system's own: their
// layouts are those of WinSock (sockaddr_in 16 bytes, sockaddr_in6 28 bytes), only the number of AF_INET6
// differs (10 here, 23 on Windows), and code passes it by name. Options that only WinSock has are defined
// here with their WinSock values.
//
// Every socket's descriptor is non-blocking. A call without an OVERLAPPED record still behaves as a
// blocking call of Windows: it waits (poll) until it can complete. Overlapped calls are in
// platform/winsock_overlapped.h.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/error.h"
#include "platform/types.h"

typedef uintptr_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
constexpr DWORD WSA_IO_PENDING = ERROR_IO_PENDING;
constexpr DWORD WSA_OPERATION_ABORTED = ERROR_OPERATION_ABORTED;
constexpr DWORD WSA_NOT_ENOUGH_MEMORY = ERROR_NOT_ENOUGH_MEMORY;
constexpr DWORD WSAEPROVIDERFAILEDINIT = 10106;
constexpr DWORD WSATYPE_NOT_FOUND = 10109;
constexpr DWORD WSASYSNOTREADY = 10091;
constexpr DWORD WSAVERNOTSUPPORTED = 10092;
constexpr DWORD WSANOTINITIALISED = 10093;

// WinSock-only options, given with level SOL_SOCKET.
constexpr int SO_UPDATE_ACCEPT_CONTEXT = 0x700B;
constexpr int SO_UPDATE_CONNECT_CONTEXT = 0x7010;

// A scatter/gather entry: a 32-bit length, then the pointer.
typedef struct _WSABUF {
    ULONG len;
    char* buf;
} WSABUF, *LPWSABUF;

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
} WSADATA, *LPWSADATA;

#ifndef MAKEWORD
#define MAKEWORD(low, high) (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#endif

// Starts the socket layer for the process; counted, as on Windows (each WSAStartup wants a WSACleanup).
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// Type SOCK_STREAM or SOCK_DGRAM of AF_INET or AF_INET6; protocol info and groups are not supported.
SOCKET WSASocketW(int family, int type, int protocol, void* protocolInfo, unsigned int group, DWORD flags);
int closesocket(SOCKET s);

// The BSD calls under their WinSock signatures (the SOCKET argument tells them from the C library's).
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
// Blocks until a connection arrives; the new socket is non-blocking like every other.
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int connect(SOCKET s, const sockaddr* name, int nameLength);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
int getpeername(SOCKET s, sockaddr* name, int* nameLength);
// SO_ERROR answers a WinSock code. SO_UPDATE_CONNECT_CONTEXT and SO_UPDATE_ACCEPT_CONTEXT are accepted
// and have nothing to do here.
int getsockopt(SOCKET s, int level, int option, char* value, int* valueLength);
int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength);

// WSASend and WSARecv move at least one byte (a receive also ends at the peer's orderly close, with 0
// bytes) and may move fewer than all the buffers hold; callers loop. Without an OVERLAPPED record they
// block until then. With one, they return 0 when done at once, or SOCKET_ERROR with WSA_IO_PENDING and
// complete through the port. Sends never raise SIGPIPE: a send on a shut-down socket fails with
// WSAESHUTDOWN.
struct _OVERLAPPED;
typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD transferred, _OVERLAPPED* overlapped,
                                                   DWORD flags);
int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags, _OVERLAPPED* overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
            _OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);

// Network events. A socket selected for events is watched by the process's event-select thread, which
// records what happened and signals the event (an event of platform/event.h).
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr int FD_READ_BIT = 0;
constexpr int FD_WRITE_BIT = 1;
constexpr int FD_OOB_BIT = 2;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;

typedef struct _WSANETWORKEVENTS {
    long lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

// Only FD_CONNECT and FD_CLOSE are realised; 0 ends the selection. FD_CONNECT is reported when a
// connect that went on in the background ends; FD_CLOSE when the peer ends its side (not for the
// socket's own shutdown).
int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents);
// Reports and clears the recorded events; resets the event when one is given.
int WSAEnumNetworkEvents(SOCKET s, HANDLE event, LPWSANETWORKEVENTS networkEvents);

// Extension functions, found through WSAIoctl with SIO_GET_EXTENSION_FUNCTION_POINTER and their GUIDs.
typedef struct _WSAGUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} WSAGUID;
constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;
constexpr WSAGUID WSAID_ACCEPTEX = {0xB5367DF1, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
constexpr WSAGUID WSAID_GETACCEPTEXSOCKADDRS = {0xB5367DF2, 0xCBAC, 0x11CF,
                                                {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
constexpr WSAGUID WSAID_CONNECTEX = {0x25A207B9, 0xDDF3, 0x4660, {0x8E, 0xE9, 0x76, 0xE5, 0x8C, 0x74, 0x06, 0x3E}};

typedef BOOL (*LPFN_CONNECTEX)(SOCKET s, const sockaddr* name, int nameLength, void* sendBuffer,
                               DWORD sendDataLength, DWORD* bytesSent, _OVERLAPPED* overlapped);
typedef BOOL (*LPFN_ACCEPTEX)(SOCKET listenSocket, SOCKET acceptSocket, void* outputBuffer,
                              DWORD receiveDataLength, DWORD localAddressLength, DWORD remoteAddressLength,
                              DWORD* bytesReceived, _OVERLAPPED* overlapped);
typedef void (*LPFN_GETACCEPTEXSOCKADDRS)(void* outputBuffer, DWORD receiveDataLength, DWORD localAddressLength,
                                          DWORD remoteAddressLength, sockaddr** localSockaddr,
                                          int* localSockaddrLength, sockaddr** remoteSockaddr,
                                          int* remoteSockaddrLength);

int WSAIoctl(SOCKET s, DWORD controlCode, void* inBuffer, DWORD inBufferLength, void* outBuffer,
             DWORD outBufferLength, DWORD* bytesReturned, _OVERLAPPED* overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);

// Name lookup with wide names. The result list holds each address once (the system resolver repeats an
// address for every socket type when the hints name none; WinSock does not). Errors are WinSock codes:
// WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA, WSAEAFNOSUPPORT, WSATYPE_NOT_FOUND, ...
typedef struct addrinfoW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    wchar_t* ai_canonname;
    sockaddr* ai_addr;
    addrinfoW* ai_next;
} ADDRINFOW, *PADDRINFOW;

int GetAddrInfoW(const wchar_t* nodeName, const wchar_t* serviceName, const ADDRINFOW* hints, PADDRINFOW* result);
void FreeAddrInfoW(PADDRINFOW list);

namespace Platform {

// The WinSock code for a getaddrinfo result (EAI_*); EAI_SYSTEM goes through the errno table.
DWORD wsaErrorFromGai(int gaiError, int savedErrno);

// The descriptor behind a SOCKET, or -1 with the last error WSAENOTSOCK.
int socketDescriptor(SOCKET s);

}  // namespace Platform
