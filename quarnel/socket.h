#pragma once
// The one TCP socket class. With an I/O manager every connect, send and receive is overlapped on the
// manager's completion port and suspends only the calling fiber; time-outs and cancellation work in this
// mode. Without one, the calls block the calling thread.
//
// Thread safety: no lock. One send (or the connect) and one receive may be outstanding at once, each on
// its own record, so one fiber may send while another receives; the cancel operations may be called from
// any fiber or thread while the owner is suspended. Always owned by a shared pointer (the remote-close
// wait and the connect timer hold it weakly).

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/signals2/signal.hpp>

#include "platform/winsock.h"
#include "quarnel/address.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/buffer.h"

namespace Quarnel {

class Scheduler;

// Starts the socket layer (WinSock 2.2) and finds the extension functions; runs once at start-up, and its
// clean-up at exit. Safe to call again.
void initWinsock();

class Socket : public std::enable_shared_from_this<Socket> {
public:
    typedef std::shared_ptr<Socket> ptr;

    // Blocking socket.
    Socket(int family, int type, int protocol);
    // Socket on the I/O manager's completion port.
    Socket(IOManager& ioManager, int family, int type, int protocol);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Bounded by sendTimeout with an I/O manager. Throws with the API name "ConnectEx" or "connect".
    void connect(const Address& to);
    // One WSASend / WSARecv: returns the bytes moved (a receive of 0 is the peer's orderly close). Failures
    // carry the API name "WSASend" / "WSARecv"; a time-out is TimedOutException, a cancellation
    // OperationAbortedException.
    size_t send(const iovec* buffers, size_t count, int* flags);
    size_t receive(iovec* buffers, size_t count, int* flags);

    // End the pending operation of that kind, and every later one, with OperationAbortedException.
    void cancelConnect();
    void cancelSend();
    void cancelReceive();

    void shutdown(int how = SD_BOTH);
    Address::ptr localAddress();
    void getOption(int level, int option, void* value, size_t* length);
    void setOption(int level, int option, const void* value, size_t length);

    // The slot runs (on an I/O manager thread) when the peer closes a connected socket; once per
    // registration, and never after shutdown.
    boost::signals2::connection onRemoteClose(const boost::signals2::slot<void()>& slot);

    // Microseconds, ~0 = none; read by the next operation. The send time-out also bounds connect.
    uint64_t receiveTimeout = ~0ull;
    uint64_t sendTimeout = ~0ull;

    SOCKET handle() const { return m_handle; }

private:
    void create(int family);
    void connectEx(const Address& to);
    void connectEventSelect(const Address& to);
    void connected();
    size_t doIO(bool isSend, iovec* buffers, size_t count, int* flags);
    void ensureEvent();
    void registerForRemoteClose();
    void callOnRemoteClose();
    // The event-select connect's timer: ends the wait with the error (the connect's cancel code).
    void cancelIo(int error);
    HANDLE handleAsFile() const { return reinterpret_cast<HANDLE>(m_handle); }

    SOCKET m_handle = INVALID_SOCKET;
    int m_family = 0;
    int m_protocol = 0;
    IOManager* m_ioManager = nullptr;
    // Written by the cancel operations and timers, read by the owner after it wakes.
    std::atomic<int> m_sendCancelCode{0};
    std::atomic<int> m_receiveCancelCode{0};
    Address::ptr m_localAddress;
    bool m_skipOnSuccess = false;
    std::atomic<bool> m_removedWait{false};
    HANDLE m_event = nullptr;
    // The fiber suspended in the event-select connect and its scheduler.
    std::mutex m_waitMutex;
    Fiber::ptr m_waitingFiber;
    Scheduler* m_waitingScheduler = nullptr;
    AsyncEvent m_sendEvent;
    AsyncEvent m_receiveEvent;
    bool m_useAcceptEx;
    bool m_useConnectEx;
    bool m_connected = false;
    bool m_registeredForRemoteClose = false;
    boost::signals2::signal<void()> m_remoteClose;
};

}  // namespace Quarnel
