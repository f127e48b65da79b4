/*
 * Resolves the URI's host and connects a socket to the addresses in the order returned, wrapping
 * the first connected socket in a SocketStream. Sockets that are mid-connect sit in a list under
 * the mutex, so cancelPending can cancel them from another thread. The cancelled flag is checked
 * before the lookup and before each connect attempt.
 */
#include "quarnel/http/socket_stream_broker.h"

#include "quarnel/exception.h"
#include "quarnel/scheduler.h"
#include "quarnel/streams/socket.h"

namespace Quarnel {
namespace HTTP {

std::string SocketStreamBroker::lookupText(const URI& uri) {
    std::string host = uri.authority.host();
    // An IPv6 literal keeps (or gets) its brackets, so that the port is not read as part of it.
    if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
    if (uri.authority.portDefined && uri.authority.port >= 0) return host + ":" + std::to_string(uri.authority.port);
    if (uri.schemeDefined) return host + ":" + uri.scheme();
    return host;
}

Stream::ptr SocketStreamBroker::getStream(const URI& uri) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled) QUARNEL_THROW(OperationAbortedException());
    }
    const std::string text = lookupText(uri);
    std::vector<Address::ptr> addresses;
    {
        SchedulerSwitchGuard back;
        if (m_scheduler) m_scheduler->switchTo();
        // Runs on the given scheduler when there is one; the fiber is back before any socket is
        // created.
        addresses = Address::lookup(text);
    }
    // The resolver reported success without any address.
    if (addresses.empty())
        QUARNEL_THROW(HostNotFoundException() << errinfo_lasterror(WSAHOST_NOT_FOUND)
                                              << boost::errinfo_api_function("getaddrinfo"));
    Socket::ptr socket;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const Address& address = *addresses[i];
        socket = m_ioManager ? address.createSocket(*m_ioManager) : address.createSocket();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_cancelled) QUARNEL_THROW(OperationAbortedException());
            // Registered before connecting so that cancelPending can reach the socket.
            m_pendingSockets.push_back(socket);
        }
        try {
            // The connect timeout is set as the send timeout, which the socket keeps after it
            // connects.
            socket->sendTimeout = connectTimeout;
            if (socketCallback) socketCallback(socket);
            socket->connect(address);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pendingSockets.remove(socket);
            break;
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_pendingSockets.remove(socket);
            }
            // Failures on earlier addresses are dropped and the next address is tried; only the
            // last address's failure propagates.
            if (i + 1 == addresses.size()) throw;
        }
    }
    return std::make_shared<SocketStream>(socket);
}

void SocketStreamBroker::cancelPending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    for (const Socket::ptr& socket : m_pendingSockets) {
        // Each pending socket has connect, send and receive cancelled. It stays in the list until
        // its own getStream removes it.
        socket->cancelConnect();
        socket->cancelSend();
        socket->cancelReceive();
    }
}

}  // namespace HTTP
}  // namespace Quarnel
