/*
 * Wraps a WinSock stream socket that either blocks the calling thread or, when built with an I/O
 * manager, issues overlapped operations on the manager's completion port and suspends the calling
 * fiber until they finish. Connect takes one of two paths. One is ConnectEx on the send record.
 * The other is an event-select wait on a Win32 event, which a cancel can end early by rescheduling
 * the waiting fiber itself. Send and receive share doIO, each with its own overlapped record and
 * sticky cancel code, and completionStatus turns the record's result into the error thrown. Once
 * the socket is connected, the same event carries the FD_CLOSE wait that fires the remote-close
 * signal.
 */
#include "quarnel/socket.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>

#include "platform/completion_port.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/overlapped.h"
#include "quarnel/config.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"
#include "quarnel/runtime_linking.h"
#include "quarnel/scheduler.h"

namespace Quarnel {

static Logger::ptr g_log = Logger::lookup("quarnel:socket");
// Read once per socket, in its constructor; with it off, connect always uses the event-select
// wait.
static ConfigVar<bool>::ptr g_useConnectEx =
    Config::lookup("socket.useconnectex", true, "Use WinSock2 ConnectEx API when available");
static ConfigVar<bool>::ptr g_useAcceptEx =
    Config::lookup("socket.useacceptex", true, "Use WinSock2 AcceptEx API when available");

namespace {

// The Win32 code named ERROR_SEM_TIMEOUT; completionStatus reports it as WSAETIMEDOUT like the
// other time-outs.
constexpr DWORD ERROR_SEM_TIMEOUT = 121;

// Filled once by initWinsock, and each stays null when its lookup fails or the scratch socket
// cannot be created. A null pConnectEx sends connect down the event-select path.
LPFN_ACCEPTEX pAcceptEx = nullptr;
LPFN_GETACCEPTEXSOCKADDRS pGetAcceptExSockaddrs = nullptr;
LPFN_CONNECTEX pConnectEx = nullptr;

// Asks the provider behind socket s for the extension function identified by id; on any failure
// the output is set to null rather than left with whatever WSAIoctl wrote.
template <class F>
void findExtension(SOCKET s, const WSAGUID& id, F& function) {
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, const_cast<WSAGUID*>(&id), sizeof(id), &function,
                 sizeof(function), &bytes, nullptr, nullptr) != 0)
        function = nullptr;
}

// Registered with atexit, so WinSock is released at process exit, balancing the single WSAStartup.
void cleanupWinsock() { WSACleanup(); }

struct FamilyName {
    int family;
};

// Log formatting for address families: the three known values print by name, any other as its
// plain number.
std::ostream& operator<<(std::ostream& os, FamilyName f) {
    switch (f.family) {
        case AF_UNSPEC: return os << "AF_UNSPEC";
        case AF_INET: return os << "AF_INET";
        case AF_INET6: return os << "AF_INET6";
        default: return os << f.family;
    }
}

// The status of a completed operation, with a cancellation that was not asked for read as a time-out.
DWORD completionStatus(const AsyncEvent& event, int cancelCode) {
    // Internal holds the NTSTATUS of the completed request, converted here to the Win32 code the
    // file throws. Example: a request aborted while the cancel code is still 0, as after a
    // time-out timer's cancelEvent, is reported as WSAETIMEDOUT. Once cancelSend has stored
    // ERROR_OPERATION_ABORTED, the abort is kept as it is.
    DWORD status = RtlNtStatusToDosError(static_cast<NTSTATUS>(event.overlapped.Internal));
    if (status == ERROR_OPERATION_ABORTED && cancelCode != static_cast<int>(ERROR_OPERATION_ABORTED))
        status = WSAETIMEDOUT;
    else if (status == ERROR_SEM_TIMEOUT)
        status = WSAETIMEDOUT;
    return status;
}

// A static instance, so WinSock is started during static initialisation of this file; create()
// calls initWinsock as well, which covers sockets created before this object is constructed.
struct WinsockStartup {
    WinsockStartup() { initWinsock(); }
} g_winsockStartup;

}  // namespace

void initWinsock() {
    static std::once_flag once;
    // call_once makes every later call, from any thread, return at once, or wait for a first call
    // still in progress.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        atexit(&cleanupWinsock);
        // The extension lookup needs a socket of the matching provider, so a throwaway overlapped
        // IPv4 stream socket is made and closed right after.
        SOCKET scratch = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (scratch == INVALID_SOCKET) return;
        findExtension(scratch, WSAID_ACCEPTEX, pAcceptEx);
        findExtension(scratch, WSAID_GETACCEPTEXSOCKADDRS, pGetAcceptExSockaddrs);
        findExtension(scratch, WSAID_CONNECTEX, pConnectEx);
        closesocket(scratch);
    });
}

// The configuration flags are read once here, so changing them later affects only sockets created
// afterwards. The type and protocol arguments are not used.
Socket::Socket(int family, int, int) : m_useAcceptEx(g_useAcceptEx->val()), m_useConnectEx(g_useConnectEx->val()) {
    create(family);
}

Socket::Socket(IOManager& ioManager, int family, int, int)
    : m_ioManager(&ioManager), m_useAcceptEx(g_useAcceptEx->val()), m_useConnectEx(g_useConnectEx->val()) {
    create(family);
    // If the manager refuses the handle, the constructor throws and no destructor runs, so the
    // socket is closed here before the exception goes on.
    try {
        m_ioManager->registerFile(handleAsFile());
    } catch (...) {
        closesocket(m_handle);
        throw;
    }
    // With skip-on-success set, an overlapped call that completes at once queues no completion
    // packet, so doIO and connectEx must not yield for one. If this call fails the flag stays
    // false and every completion is waited for.
    m_skipOnSuccess = SetFileCompletionNotificationModes(
                          handleAsFile(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE) != FALSE;
}

void Socket::create(int family) {
    initWinsock();
    m_family = family;
    // Every creator asks for a stream socket with protocol 0.
    m_handle = WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    // The error is taken straight after the call, before logging can overwrite it.
    DWORD error = GetLastError();
    QUARNEL_LOG_DEBUG(g_log) << this << " socket(" << FamilyName{family} << ", SOCK_STREAM, 0): " << m_handle
                             << " (" << Win32ErrorText{error} << ")";
    if (m_handle == INVALID_SOCKET) QUARNEL_THROW_FROM_ERROR(error, "socket");
}

Socket::~Socket() {
    // The event exists only with an I/O manager. Its remote-close wait is removed and the socket's
    // event association cleared before the handle is closed, so no wait is left on a closed
    // handle.
    if (m_ioManager && m_event) {
        if (m_registeredForRemoteClose) {
            m_ioManager->unregisterEvent(m_event);
            WSAEventSelect(m_handle, m_event, 0);
        }
        CloseHandle(m_event);
    }
    if (m_handle != INVALID_SOCKET) {
        if (closesocket(m_handle) != 0) {
            DWORD error = GetLastError();
            QUARNEL_LOG_ERROR(g_log) << this << " close(" << m_handle << "): (" << Win32ErrorText{error}
                                     << ")";
        } else {
            QUARNEL_LOG_INFO(g_log) << this << " close(" << m_handle << ")";
        }
    }
}

void Socket::connect(const Address& to) {
    // Blocking path: the call holds the thread until the connection is made or fails, with no
    // time-out and no cancellation.
    if (!m_ioManager) {
        if (::connect(m_handle, to.socketAddress(), to.socketAddressLength()) != 0) {
            DWORD error = GetLastError();
            QUARNEL_LOG_ERROR(g_log) << this << " connect(" << m_handle << ", " << to << "): ("
                                     << Win32ErrorText{error} << ")";
            QUARNEL_THROW_FROM_ERROR(error, "connect");
        }
        QUARNEL_LOG_INFO(g_log) << this << " connect(" << m_handle << ", " << to << ") local: " << *localAddress();
        return;
    }
    // ConnectEx is only used for IPv4 and IPv6, the two families connectEx can bind to the any
    // address; other families use the event-select wait.
    const bool anyAddressFamily = m_family == AF_INET || m_family == AF_INET6;
    if (m_useConnectEx && pConnectEx && anyAddressFamily) connectEx(to);
    else connectEventSelect(to);
}

void Socket::connectEx(const Address& to) {
    if (!m_localAddress) {
        sockaddr_storage any;
        memset(&any, 0, sizeof(any));
        any.ss_family = static_cast<sa_family_t>(m_family);
        const int length = m_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        const char* anyText = m_family == AF_INET ? "0.0.0.0:0" : "[::]:0";
        if (::bind(m_handle, reinterpret_cast<sockaddr*>(&any), length) != 0) {
            DWORD error = GetLastError();
            QUARNEL_LOG_ERROR(g_log) << this << " bind(" << m_handle << ", " << anyText << "): ("
                                     << Win32ErrorText{error} << ")";
            QUARNEL_THROW_FROM_ERROR(error, "bind");
        }
        QUARNEL_LOG_DEBUG(g_log) << this << " bind(" << m_handle << ", " << anyText << ")";
    }
    // The send record is registered before the call is issued; each exit that does not wait for a
    // completion unregisters it again.
    m_ioManager->registerEvent(&m_sendEvent);
    BOOL done = pConnectEx(m_handle, to.socketAddress(), to.socketAddressLength(), nullptr, 0, nullptr,
                           &m_sendEvent.overlapped);
    // Three outcomes: immediate success, ERROR_IO_PENDING with a completion still to come, or an
    // immediate failure.
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error != ERROR_IO_PENDING) {
        m_ioManager->unregisterEvent(&m_sendEvent);
        // WSAEINVAL from ConnectEx is not reported; the connect is retried through the
        // event-select wait instead.
        if (error == WSAEINVAL) {
            connectEventSelect(to);
            return;
        }
        QUARNEL_LOG_ERROR(g_log) << this << " ConnectEx(" << m_handle << ", " << to << "): ("
                                 << Win32ErrorText{error} << ")";
        QUARNEL_THROW_FROM_ERROR(error, "ConnectEx");
    }
    // Immediate success with skip-on-success queues no completion, so there is nothing to wait
    // for. Otherwise the fiber yields until the request completes or is cancelled.
    if (done && m_skipOnSuccess) {
        m_ioManager->unregisterEvent(&m_sendEvent);
    } else {
        // A cancellation that came before the operation existed found nothing to cancel: do it now.
        const bool cancelled = m_sendCancelCode.load() != 0;
        if (cancelled) m_ioManager->cancelEvent(handleAsFile(), &m_sendEvent);
        Timer::ptr timer;
        // ~0 means no time-out. The timer captures the manager, handle and record rather than the
        // socket, and is cancelled as soon as the fiber wakes.
        if (!cancelled && sendTimeout != ~0ull) {
            IOManager* ioManager = m_ioManager;
            HANDLE handle = handleAsFile();
            AsyncEvent* event = &m_sendEvent;
            timer = m_ioManager->registerTimer(sendTimeout, [ioManager, handle, event] {
                ioManager->cancelEvent(handle, event);
            });
        }
        Scheduler::yieldToScheduler();
        if (timer) timer->cancel();
        // The call returned before the connect finished, so the outcome is read from the record
        // itself.
        error = completionStatus(m_sendEvent, m_sendCancelCode.load());
    }
    // A cancellation asked for before connect returns wins over a connect that completed first: the
    // caller has given the connection up.
    if (int code = m_sendCancelCode.load()) error = static_cast<DWORD>(code);
    if (error) {
        QUARNEL_LOG_ERROR(g_log) << this << " ConnectEx(" << m_handle << ", " << to << "): ("
                                 << Win32ErrorText{error} << ")";
        QUARNEL_THROW_FROM_ERROR(error, "ConnectEx");
    }
    QUARNEL_LOG_INFO(g_log) << this << " connectEX(" << m_handle << ", " << to << ") local: " << *localAddress();
    // After ConnectEx, SO_UPDATE_CONNECT_CONTEXT gives the socket the state of a normally
    // connected socket, so calls such as shutdown and getpeername work on it.
    setOption(SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
    connected();
}

// One manual-reset event per socket, created on first need and shared by connectEventSelect and
// the remote-close wait.
void Socket::ensureEvent() {
    if (m_event) return;
    m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_event) QUARNEL_THROW_FROM_ERROR(GetLastError(), "CreateEventW");
}

void Socket::connectEventSelect(const Address& to) {
    ensureEvent();
    // Associating an event also puts the socket into non-blocking mode, which is why ::connect
    // below reports WSAEWOULDBLOCK instead of waiting.
    if (WSAEventSelect(m_handle, m_event, FD_CONNECT) != 0) QUARNEL_THROW_FROM_ERROR(GetLastError(), "WSAEventSelect");
    if (::connect(m_handle, to.socketAddress(), to.socketAddressLength()) == 0) {
        QUARNEL_LOG_INFO(g_log) << this << " connectEX(" << m_handle << ", " << to << ") local: " << *localAddress();
        connected();
        return;
    }
    DWORD error = GetLastError();
    if (error != WSAEWOULDBLOCK) {
        QUARNEL_LOG_ERROR(g_log) << this << " connect(" << m_handle << ", " << to << "): ("
                                 << Win32ErrorText{error} << ")";
        QUARNEL_THROW_FROM_ERROR(error, "connect");
    }
    // An empty callback is passed; the connect's outcome is read from the socket after the fiber
    // wakes.
    m_ioManager->registerEvent(m_event, std::function<void()>());
    {
        // The cancel check and the recording of the waiting fiber happen under m_waitMutex, the
        // lock cancelConnect and cancelIo take. A cancel therefore either finds the fiber recorded
        // and reschedules it, or has set its code before this check and is caught here.
        std::unique_lock<std::mutex> lock(m_waitMutex);
        if (int code = m_sendCancelCode.load()) {
            lock.unlock();
            QUARNEL_LOG_ERROR(g_log) << this << " connect(" << m_handle << ", " << to << "): ("
                                     << Win32ErrorText{static_cast<DWORD>(code)} << ")";
            // When the wait had already fired, the fiber is scheduled: take that wake-up first.
            if (m_ioManager->unregisterEvent(m_event) == 0) Scheduler::yieldToScheduler();
            QUARNEL_THROW_FROM_ERROR(static_cast<DWORD>(code), "connect");
        }
        m_waitingFiber = Fiber::current();
        m_waitingScheduler = Scheduler::current();
        // Set by a canceller: true when it removed the event wait, so no second wake-up will come.
        m_removedWait = false;
    }
    Timer::ptr timer;
    if (sendTimeout != ~0ull) {
        // The timer holds the socket weakly and is conditional on it, so a destroyed socket is not
        // touched. It ends the wait through cancelIo with WSAETIMEDOUT, which becomes the
        // connect's cancel code.
        std::weak_ptr<Socket> self = weak_from_this();
        timer = m_ioManager->registerConditionalTimer(
            sendTimeout,
            [self] {
                if (Socket::ptr socket = self.lock()) socket->cancelIo(WSAETIMEDOUT);
            },
            std::weak_ptr<void>(self));
    }
    Scheduler::yieldToScheduler();
    bool wokenByCancel;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // A canceller clears m_waitingFiber when it reschedules the fiber; if it is still set, the
        // event wait woke it.
        wokenByCancel = !m_waitingFiber;
        m_waitingFiber.reset();
        m_waitingScheduler = nullptr;
    }
    if (timer) timer->cancel();
    if (int code = m_sendCancelCode.load()) {
        // The wait fired as well as the cancellation: its wake-up is still to come.
        if (wokenByCancel && !m_removedWait) Scheduler::yieldToScheduler();
        QUARNEL_LOG_ERROR(g_log) << this << " connect(" << m_handle << ", " << to << "): ("
                                 << Win32ErrorText{static_cast<DWORD>(code)} << ")";
        QUARNEL_THROW_FROM_ERROR(static_cast<DWORD>(code), "connect");
    }
    // With a null event WSAEnumNetworkEvents only reads and clears the recorded network events.
    // When FD_CONNECT was not recorded, the pending SO_ERROR value is used instead, and 0 there
    // means connected.
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(m_handle, nullptr, &events) != 0)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "WSAEnumNetworkEvents");
    DWORD result;
    if (events.lNetworkEvents & FD_CONNECT) {
        result = static_cast<DWORD>(events.iErrorCode[FD_CONNECT_BIT]);
    } else {
        int value = 0;
        size_t length = sizeof(value);
        getOption(SOL_SOCKET, SO_ERROR, &value, &length);
        result = static_cast<DWORD>(value);
    }
    if (result) {
        QUARNEL_LOG_ERROR(g_log) << this << " connect(" << m_handle << ", " << to << "): ("
                                 << Win32ErrorText{result} << ")";
        QUARNEL_THROW_FROM_ERROR(result, "connect");
    }
    QUARNEL_LOG_INFO(g_log) << this << " connect(" << m_handle << ", " << to << "): ("
                            << Win32ErrorText{result} << ")";
    connected();
}

void Socket::connected() {
    m_connected = true;
    // Slots attached to onRemoteClose before the connection existed are armed here.
    if (!m_remoteClose.empty()) registerForRemoteClose();
}

size_t Socket::send(const iovec* buffers, size_t count, int* flags) {
    return doIO(true, const_cast<iovec*>(buffers), count, flags);
}

size_t Socket::receive(iovec* buffers, size_t count, int* flags) { return doIO(false, buffers, count, flags); }

// Shared by send and receive. Each direction has its own record, cancel code and time-out, so one
// send and one receive can be outstanding together.
size_t Socket::doIO(bool isSend, iovec* buffers, size_t count, int* flags) {
    const char* api = isSend ? "WSASend" : "WSARecv";
    AsyncEvent& event = isSend ? m_sendEvent : m_receiveEvent;
    std::atomic<int>& cancelCode = isSend ? m_sendCancelCode : m_receiveCancelCode;
    const uint64_t timeout = isSend ? sendTimeout : receiveTimeout;
    if (m_ioManager) {
        // A direction already cancelled fails at once without issuing anything, which makes a
        // cancel apply to every later operation too.
        if (int code = cancelCode.load()) {
            QUARNEL_LOG_ERROR(g_log) << this << " " << api << "(" << m_handle << ", " << count << "): ("
                                     << Win32ErrorText{static_cast<DWORD>(code)} << ")";
            QUARNEL_THROW_FROM_ERROR(static_cast<DWORD>(code), api);
        }
        m_ioManager->registerEvent(&event);
    }
    // The buffer count is clamped to the DWORD range; e.g. a count of 2^32 + 5 is passed as
    // 4294967295 entries.
    const DWORD entries = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(count);
    OVERLAPPED* overlapped = m_ioManager ? &event.overlapped : nullptr;
    DWORD bytes = 0;
    // flags is in-out: the caller's value goes in, and the flags the system reports are written
    // back.
    DWORD ioFlags = flags ? static_cast<DWORD>(*flags) : 0;
    // iovec has the WSABUF layout: the entries go to the system unchanged.
    int r = isSend ? WSASend(m_handle, reinterpret_cast<LPWSABUF>(buffers), entries, &bytes, ioFlags, overlapped,
                             nullptr)
                   : WSARecv(m_handle, reinterpret_cast<LPWSABUF>(buffers), entries, &bytes, &ioFlags, overlapped,
                             nullptr);
    if (flags) *flags = static_cast<int>(ioFlags);
    DWORD error = r == 0 ? ERROR_SUCCESS : GetLastError();
    // Without a manager any failure is final; with one, WSA_IO_PENDING only means the completion
    // comes later.
    if (r != 0 && (!m_ioManager || error != WSA_IO_PENDING)) {
        QUARNEL_LOG_ERROR(g_log) << this << " " << api << "(" << m_handle << ", " << entries << "): ("
                                 << Win32ErrorText{error} << ")";
        if (m_ioManager) m_ioManager->unregisterEvent(&event);
        QUARNEL_THROW_FROM_ERROR(error, api);
    }
    if (m_ioManager) {
        // Immediate success with skip-on-success: bytes already holds the count the call returned.
        if (r == 0 && m_skipOnSuccess) {
            m_ioManager->unregisterEvent(&event);
        } else {
            // A cancel that came before the request existed had nothing to cancel, so it is
            // applied now.
            if (cancelCode.load()) m_ioManager->cancelEvent(handleAsFile(), &event);
            Timer::ptr timer;
            if (timeout != ~0ull) {
                IOManager* ioManager = m_ioManager;
                HANDLE handle = handleAsFile();
                AsyncEvent* target = &event;
                timer = m_ioManager->registerTimer(timeout, [ioManager, handle, target] {
                    ioManager->cancelEvent(handle, target);
                });
            }
            Scheduler::yieldToScheduler();
            if (timer) timer->cancel();
            error = completionStatus(event, cancelCode.load());
            if (error) {
                QUARNEL_LOG_ERROR(g_log) << this << " " << api << "(" << m_handle << ", " << entries << "): ("
                                         << Win32ErrorText{error} << ")";
                QUARNEL_THROW_FROM_ERROR(error, api);
            }
            // InternalHigh holds the number of bytes the completed request transferred.
            bytes = static_cast<DWORD>(event.overlapped.InternalHigh);
        }
    }
    QUARNEL_LOG_DEBUG(g_log) << this << " " << api << "(" << m_handle << ", " << entries << "): " << bytes;
    return bytes;
}

// compare_exchange lets only the first cancel of a direction act. The code stays set, so every
// later send fails too. Without a manager it does nothing.
void Socket::cancelSend() {
    int expected = 0;
    if (!m_ioManager || !m_sendCancelCode.compare_exchange_strong(expected, static_cast<int>(ERROR_OPERATION_ABORTED)))
        return;
    QUARNEL_LOG_VERBOSE(g_log) << this << " cancelSend(" << m_handle << ")";
    m_ioManager->cancelEvent(handleAsFile(), &m_sendEvent);
}

void Socket::cancelReceive() {
    int expected = 0;
    if (!m_ioManager ||
        !m_receiveCancelCode.compare_exchange_strong(expected, static_cast<int>(ERROR_OPERATION_ABORTED)))
        return;
    QUARNEL_LOG_VERBOSE(g_log) << this << "cancelReceive(" << m_handle << ")";
    m_ioManager->cancelEvent(handleAsFile(), &m_receiveEvent);
}

// Shares m_sendCancelCode with cancelSend, so cancelling a connect also fails later sends, and the
// reverse. The record is cancelled for the ConnectEx path. For the event-select path, a fiber
// waiting on the event is rescheduled directly.
void Socket::cancelConnect() {
    int expected = 0;
    if (!m_ioManager || !m_sendCancelCode.compare_exchange_strong(expected, static_cast<int>(ERROR_OPERATION_ABORTED)))
        return;
    QUARNEL_LOG_VERBOSE(g_log) << this << " cancelConnect(" << m_handle << ")";
    if (m_useConnectEx && pConnectEx) m_ioManager->cancelEvent(handleAsFile(), &m_sendEvent);
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_event && m_waitingFiber) {
        // True when the wait was still registered, so the event's own wake-up will not follow;
        // connectEventSelect reads it to decide whether to yield once more.
        m_removedWait = m_ioManager->unregisterEvent(m_event) > 0;
        m_waitingScheduler->schedule(std::move(m_waitingFiber));
        m_waitingFiber.reset();
    }
}

// The event-select half of cancelConnect with a given code, called by the connect timer with
// WSAETIMEDOUT.
void Socket::cancelIo(int error) {
    int expected = 0;
    if (!m_sendCancelCode.compare_exchange_strong(expected, error)) return;
    QUARNEL_LOG_VERBOSE(g_log) << this << " cancelIo(" << m_handle << ")";
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_event && m_waitingFiber) {
        m_removedWait = m_ioManager->unregisterEvent(m_event) > 0;
        m_waitingScheduler->schedule(std::move(m_waitingFiber));
        m_waitingFiber.reset();
    }
}

// After shutdown the remote-close wait is removed and m_connected cleared, so onRemoteClose no
// longer arms it.
void Socket::shutdown(int how) {
    if (::shutdown(m_handle, how) != 0) {
        DWORD error = GetLastError();
        QUARNEL_LOG_ERROR(g_log) << this << " shutdown(" << m_handle << ", " << how << "): ("
                                 << Win32ErrorText{error} << ")";
        QUARNEL_THROW_FROM_ERROR(error, "shutdown");
    }
    if (m_registeredForRemoteClose) {
        m_ioManager->unregisterEvent(m_event);
        WSAEventSelect(m_handle, m_event, 0);
        m_registeredForRemoteClose = false;
    }
    m_connected = false;
    QUARNEL_LOG_VERBOSE(g_log) << this << " shutdown(" << m_handle << ", " << how << ")";
}

Address::ptr Socket::localAddress() {
    // The address is cached after the first successful getsockname, and later calls return the
    // same object.
    if (m_localAddress) return m_localAddress;
    Address::ptr result;
    switch (m_family) {
        case AF_INET: result = std::make_shared<IPv4Address>(); break;
        case AF_INET6: result = std::make_shared<IPv6Address>(); break;
        default: result = std::make_shared<UnknownAddress>(m_family); break;
    }
    // length is in-out for getsockname: it starts as the buffer size of the chosen address type.
    int length = result->socketAddressLength();
    if (::getsockname(m_handle, result->socketAddress(), &length) != 0)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "getsockname");
    m_localAddress = result;
    return result;
}

void Socket::getOption(int level, int option, void* value, size_t* length) {
    // length is in-out: the buffer size going in, the size getsockopt filled coming out.
    int len = static_cast<int>(*length);
    if (::getsockopt(m_handle, level, option, static_cast<char*>(value), &len) != 0)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "getsockopt");
    *length = static_cast<size_t>(len);
}

void Socket::setOption(int level, int option, const void* value, size_t length) {
    if (::setsockopt(m_handle, level, option, static_cast<const char*>(value), static_cast<int>(length)) != 0)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "setsockopt");
}

boost::signals2::connection Socket::onRemoteClose(const boost::signals2::slot<void()>& slot) {
    boost::signals2::connection connection = m_remoteClose.connect(slot);
    // The wait is armed here only for a connected socket; before connecting, connected() arms it
    // once the connection exists.
    if (m_connected && !m_registeredForRemoteClose) registerForRemoteClose();
    return connection;
}

void Socket::registerForRemoteClose() {
    ensureEvent();
    // The event may still be signalled from the FD_CONNECT wait, and a manual-reset event stays
    // signalled, so it is reset before being reused for FD_CLOSE.
    if (!ResetEvent(m_event)) QUARNEL_THROW_FROM_ERROR(GetLastError(), "ResetEvent");
    // This replaces the FD_CONNECT interest with FD_CLOSE alone.
    if (WSAEventSelect(m_handle, m_event, FD_CLOSE) != 0) QUARNEL_THROW_FROM_ERROR(GetLastError(), "WSAEventSelect");
    // The callback holds the socket weakly, so the registration does not keep it alive; after
    // destruction it does nothing.
    std::weak_ptr<Socket> self = weak_from_this();
    m_ioManager->registerEvent(m_event, [self] {
        if (Socket::ptr socket = self.lock()) socket->callOnRemoteClose();
    });
    m_registeredForRemoteClose = true;
}

void Socket::callOnRemoteClose() { m_remoteClose(); }

}  // namespace Quarnel
