#pragma once
// The stream broker every connection starts from: looks the URI's host up, connects a TCP socket to the
// first address that accepts, and returns a socket stream that owns the socket.
//
// getStream runs on the calling fiber, on many fibers at once; cancelPending may come from any fiber or
// thread. The lock guards only the cancelled flag and the pending sockets, never across I/O.

#include <functional>
#include <list>
#include <mutex>

#include "quarnel/http/stream_broker.h"
#include "quarnel/socket.h"

namespace Quarnel {

class IOManager;
class Scheduler;

namespace HTTP {

class SocketStreamBroker : public StreamBroker {
public:
    typedef std::shared_ptr<SocketStreamBroker> ptr;

    // Sockets go on the I/O manager when one is given. Name lookups block their thread, so they are moved
    // to the scheduler when one is given, and the fiber comes back before it connects.
    SocketStreamBroker(IOManager* ioManager = nullptr, Scheduler* scheduler = nullptr)
        : m_ioManager(ioManager), m_scheduler(scheduler) {}

    // Tries the looked-up addresses in the resolver's order; when all fail, the last failure passes on.
    // After cancelPending it throws OperationAbortedException.
    Stream::ptr getStream(const URI& uri) override;
    // Aborts every connect in progress and makes every later getStream fail.
    void cancelPending() override;

    // Microseconds, ~0 = none; stays the connected socket's send time-out.
    uint64_t connectTimeout = ~0ull;
    // Called with each socket before it connects; a throw counts as a failed attempt.
    std::function<void(Socket::ptr)> socketCallback;

    // The text the URI's authority is looked up by: host, then ":" and the port, else ":" and the scheme.
    static std::string lookupText(const URI& uri);

private:
    std::mutex m_mutex;
    bool m_cancelled = false;
    std::list<Socket::ptr> m_pendingSockets;
    IOManager* m_ioManager;
    Scheduler* m_scheduler;
};

}  // namespace HTTP
}  // namespace Quarnel
