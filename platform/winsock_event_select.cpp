// Network events (WSAEventSelect) over one process-wide watcher thread with its own epoll instance. A
// selection arms a one-shot epoll registration for what the socket can report in its current state (the
// end of a connect under way, or the peer's close of a connected socket); when it fires, the watcher
// records the network event with its WinSock error code and signals the selected event.

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "platform/event.h"
#include "platform/winsock.h"
#include "platform/winsock_socket.h"

namespace Platform {
namespace {

// Locks are taken in a fixed order: a socket's selectLock before mutex_. arm and disarm run under
// selectLock and then take mutex_, while run releases mutex_ before fired takes selectLock.
class EventSelectWatcher {
public:
    static EventSelectWatcher& instance() {
        // Never destroyed: its thread runs for the rest of the process.
        static EventSelectWatcher* watcher = new EventSelectWatcher();
        return *watcher;
    }

    // Called with the socket's selectLock held.
    void arm(const std::shared_ptr<SocketObject>& socket, uint32_t events) {
        std::lock_guard<std::mutex> lock(mutex_);
        int op = EPOLL_CTL_MOD;
        // A socket gets an id on its first arming. That id, not the descriptor, is both the epoll
        // key and the map key.
        if (socket->watchId == 0) {
            socket->watchId = ++lastId_;
            op = EPOLL_CTL_ADD;
        }
        // The map keeps a weak reference, so watching a socket never keeps it alive.
        sockets_[socket->watchId] = socket;
        epoll_event ev{};
        // EPOLLONESHOT disables the registration after one report until the next EPOLL_CTL_MOD, so
        // each rearm decides afresh what to watch.
        ev.events = events | EPOLLONESHOT;
        ev.data.u64 = socket->watchId;
        // A descriptor that turns out not to be in the epoll set is added instead.
        if (epoll_ctl(epoll_, op, socket->fd(), &ev) != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
            epoll_ctl(epoll_, EPOLL_CTL_ADD, socket->fd(), &ev);
    }

    void forget(uint64_t watchId) {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.erase(watchId);
    }

    // Called with the socket's selectLock held.
    void disarm(SocketObject& socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (socket.watchId == 0) return;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, socket.fd(), nullptr);
        sockets_.erase(socket.watchId);
        // Setting watchId back to 0 makes the next arm add the descriptor again.
        socket.watchId = 0;
    }

private:
    EventSelectWatcher() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        epoll_event events[32];
        for (;;) {
            int n = epoll_wait(epoll_, events, 32, -1);
            for (int i = 0; i < n; ++i) {
                std::shared_ptr<SocketObject> socket;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    auto it = sockets_.find(events[i].data.u64);
                    // An id whose socket is gone or already forgotten is skipped.
                    if (it != sockets_.end()) socket = it->second.lock();
                }
                if (socket) fired(socket, events[i].events);
            }
        }
    }

    void fired(const std::shared_ptr<SocketObject>& socket, uint32_t events) {
        HANDLE toSignal = nullptr;
        {
            std::lock_guard<std::mutex> lock(socket->selectLock);
            // A pending connect ends on writability, error or hang-up. SO_ERROR then holds its
            // outcome, and 0 means the socket is now connected.
            if (socket->connectPending && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                socket->connectPending = false;
                if (socket->selectedEvents & FD_CONNECT) {
                    socket->recordedEvents |= FD_CONNECT;
                    socket->recordedErrors[FD_CONNECT_BIT] = static_cast<int>(pendingError(*socket));
                    if (socket->recordedErrors[FD_CONNECT_BIT] == 0) socket->wasConnected = true;
                    toSignal = socket->selectEvent;
                }
            } else if ((socket->selectedEvents & FD_CLOSE) && !socket->localReadShutdown &&
                       (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                // closeSeen stops rearmLocked from watching for a hang-up again, so FD_CLOSE is
                // recorded once. Its error is 0 for an orderly close, or the socket's SO_ERROR
                // code when epoll reports an error.
                socket->recordedEvents |= FD_CLOSE;
                socket->closeSeen = true;
                socket->recordedErrors[FD_CLOSE_BIT] =
                    (events & EPOLLERR) ? static_cast<int>(pendingError(*socket)) : 0;
                toSignal = socket->selectEvent;
            }
            // Rearming after recording moves a socket whose connect just succeeded on to the
            // FD_CLOSE watch, and disarms a socket with nothing left to report.
            rearmLocked(socket);
        }
        // The event is signalled only after selectLock is released.
        if (toSignal) SetEvent(toSignal);
    }

    static DWORD pendingError(SocketObject& socket) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        return win32ErrorFromErrno(err, ErrnoContext::Socket);
    }

public:
    // What the socket can report now; called with its selectLock held.
    void rearmLocked(const std::shared_ptr<SocketObject>& socket) {
        uint32_t events = 0;
        if (socket->connectPending && (socket->selectedEvents & FD_CONNECT)) {
            events = EPOLLOUT;
        } else if ((socket->selectedEvents & FD_CLOSE) && !socket->closeSeen &&
                   !socket->localReadShutdown && !socket->connectPending) {
            // An unconnected TCP socket reports a hang-up at once: only a connected one is watched.
            sockaddr_storage peer;
            socklen_t len = sizeof(peer);
            // getpeername fails on a socket that is not connected, so such a socket stays
            // unwatched until connect calls updateEventSelectWatch.
            if (::getpeername(socket->fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) events = EPOLLRDHUP;
        }
        if (events) arm(socket, events);
        else disarm(*socket);
    }

private:
    const int epoll_;
    std::mutex mutex_;
    uint64_t lastId_ = 0;
    std::map<uint64_t, std::weak_ptr<SocketObject>> sockets_;
};

}  // namespace

void forgetEventSelectWatch(uint64_t watchId) { EventSelectWatcher::instance().forget(watchId); }

void updateEventSelectWatch(const std::shared_ptr<SocketObject>& socket) {
    std::lock_guard<std::mutex> lock(socket->selectLock);
    // A socket with no selection has nothing to arm.
    if (socket->selectedEvents == 0) return;
    EventSelectWatcher::instance().rearmLocked(socket);
}

}  // namespace Platform

int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents) {
    auto socket = Platform::lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    if (networkEvents != 0 && !event) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    std::lock_guard<std::mutex> lock(socket->selectLock);
    socket->selectEvent = networkEvents ? event : nullptr;
    // Only FD_CONNECT and FD_CLOSE are kept and other bits are dropped. Zero clears both the event
    // and the selection, and the rearm below then disarms.
    socket->selectedEvents = networkEvents & (FD_CONNECT | FD_CLOSE);
    // From now on, calls without OVERLAPPED fail with would-block instead of waiting.
    socket->nonBlocking = true;
    Platform::EventSelectWatcher::instance().rearmLocked(socket);
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, LPWSANETWORKEVENTS networkEvents) {
    auto socket = Platform::lookupSocket(s);
    if (!socket) return SOCKET_ERROR;
    if (!networkEvents) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // The event is reset before the record is read. An event recorded in between is then reported
    // now and leaves the event signalled, rather than being read and losing its signal.
    if (event && !ResetEvent(event)) return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(socket->selectLock);
    networkEvents->lNetworkEvents = socket->recordedEvents;
    // The error codes are copied but not cleared; only those whose bit is set in lNetworkEvents
    // belong to this report.
    for (int i = 0; i < FD_MAX_EVENTS; ++i) networkEvents->iErrorCode[i] = socket->recordedErrors[i];
    socket->recordedEvents = 0;
    return 0;
}
