/*
 * Hands out pooled client connections keyed by target origin, or by the proxy URI when an http
 * target goes through an http forward proxy. getConnection first tries cached connections for each
 * proxy in order, then opens a new one, trying proxies in order. A null entry in a key's list
 * reserves a slot while a connection is opened outside the mutex. Waiters on the key's condition
 * wake when that slot is filled or dropped, and failure counters tell them whether an attempt they
 * waited on failed. Connections that are refused, closed remotely, idle or aborted leave the
 * lists, and a key whose list empties is erased.
 */
#include "quarnel/http/connection_cache.h"

#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "quarnel/http/base_broker.h"
#include "quarnel/http/client.h"
#include "quarnel/http/connection_no_cache.h"
#include "quarnel/http/log_redaction.h"
#include "quarnel/http/tunnel.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"
#include "quarnel/socks.h"

namespace Quarnel {
namespace HTTP {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:http:connectioncache");

// A URI as the log may show it.
struct Redacted {
    // Holds only a reference, and each use here lies inside a single log expression.
    const URI& uri;
};
std::ostream& operator<<(std::ostream& os, Redacted r) { return os << redactedForLog(r.uri); }

}  // namespace

bool isForwardProxyFor(const URI& proxy, const URI& target) {
    // Only an http proxy with an http target acts as a forward proxy; other proxied targets are
    // tunnelled or sent through SOCKS by connect.
    return proxy.schemeDefined && proxy.scheme() == "http" && target.scheme() == "http";
}

ConnectionCache::ptr ConnectionCache::create(StreamBroker::ptr streamBroker, TimerManager* timerManager) {
    return ptr(new ConnectionCache(std::move(streamBroker), timerManager));
}

std::pair<std::shared_ptr<ClientConnection>, bool> ConnectionCache::getConnection(const URI& uri,
                                                                                  bool forceNewConnection) {
    // Proxies are looked up before the mutex is taken, and an empty list means a direct
    // connection.
    const std::vector<URI> proxies = proxyForUri ? proxyForUri(uri) : std::vector<URI>();
    const URI target = originOf(uri);

    ScopedLockImpl<FiberMutex> lock(m_mutex);
    if (g_log->isEnabled(DEBUG)) {
        std::ostringstream list;
        for (size_t i = 0; i < proxies.size(); ++i) list << (i ? ", " : "") << Redacted{proxies[i]};
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " getting connection for " << Redacted{target}
                                 << ", proxies: {" << list.str() << "}";
    }
    if (m_closing) QUARNEL_THROW(OperationAbortedException());
    pruneConnections();

    if (!forceNewConnection) {
        // The direct-connection entry is tried only when no proxy is configured.
        if (proxies.empty()) {
            Result found = getConnectionViaProxyFromCache(target, URI());
            if (found.first) return found;
        }
        for (const URI& proxy : proxies) {
            Result found = getConnectionViaProxyFromCache(target, proxy);
            if (found.first) return found;
        }
    }
    if (proxies.empty()) return getConnectionViaProxy(target, URI(), lock);

    // Each proxy is tried in turn, and socket, library and EOF failures move on to the next. The
    // last caught failure is rethrown when every proxy fails, and other exception types propagate
    // at once.
    std::exception_ptr last;
    for (const URI& proxy : proxies) {
        try {
            return getConnectionViaProxy(target, proxy, lock);
        } catch (const SocketException&) {
            last = std::current_exception();
        } catch (const Exception&) {
            last = std::current_exception();
        } catch (const UnexpectedEofException&) {
            last = std::current_exception();
        }
        lock.lock();
    }
    std::rethrow_exception(last);
}

ConnectionCache::Result ConnectionCache::getConnectionViaProxyFromCache(const URI& target, const URI& proxy) {
    const bool forward = isForwardProxyFor(proxy, target);
    // A forward-proxy connection serves any http target, so it is keyed by the proxy; otherwise it
    // is keyed by the target.
    const URI& key = forward ? proxy : target;
    auto it = m_connections.find(key);
    if (it == m_connections.end()) return {nullptr, false};
    std::shared_ptr<ConnectionInfo> info = it->second;
    // A cached connection is reused only once the key holds connectionsPerHost entries,
    // placeholders included. For example, with a limit of 2 and one live connection, null is
    // returned and the caller opens a second connection.
    while (!info->connections.empty() && info->connections.size() >= connectionsPerHost) {
        std::shared_ptr<ClientConnection> chosen;
        size_t chosenLoad = 0;
        // Picks the least loaded live connection and skips nulls, which are slots still being
        // opened.
        for (const std::shared_ptr<ClientConnection>& connection : info->connections) {
            if (!connection) continue;
            const size_t load = connection->outstandingRequests();
            if (!chosen || load < chosenLoad) {
                chosen = connection;
                chosenLoad = load;
            }
        }
        if (chosen) {
            QUARNEL_LOG_TRACE(g_log) << HexAddress{this} << " returning cached connection "
                                     << HexAddress{chosen.get()} << " to " << Redacted{key};
            return {chosen, forward};
        }
        QUARNEL_LOG_TRACE(g_log) << HexAddress{this} << " waiting for connection to " << Redacted{key};
        // attemptsStarted is the number of attempts begun so far. A failure recorded meanwhile
        // with an attempt number at or below it means an attempt this caller waited on failed, so
        // it gives up instead of waiting again.
        const uint64_t waitedFor = info->attemptsStarted;
        const uint64_t failuresBefore = info->failures;
        info->condition.wait();
        if (info->failures != failuresBefore && info->lastFailedAttempt <= waitedFor)
            QUARNEL_THROW(PriorConnectionFailedException());
        if (m_closing) QUARNEL_THROW(OperationAbortedException());
        // The entry may have been erased or replaced during the wait, so it is looked up again.
        it = m_connections.find(key);
        if (it == m_connections.end()) return {nullptr, false};
        info = it->second;
    }
    return {nullptr, false};
}

RequestBroker::ptr ConnectionCache::tunnelBroker() {
    // A configured proxyBroker is used as it is. Otherwise a broker over an uncached connection
    // source is built once and kept, with this cache's HTTP time-outs copied at that moment;
    // callers hold m_mutex.
    if (proxyBroker) return proxyBroker;
    if (!m_ownTunnelBroker) {
        auto connections = std::make_shared<ConnectionNoCache>(m_streamBroker, timerManager);
        connections->httpReadTimeout = httpReadTimeout;
        connections->httpWriteTimeout = httpWriteTimeout;
        m_ownTunnelBroker = std::make_shared<BaseRequestBroker>(connections);
    }
    return m_ownTunnelBroker;
}

Stream::ptr ConnectionCache::connect(const URI& target, const URI& proxy, const URI& key) {
    const std::string scheme = proxy.schemeDefined ? proxy.scheme() : std::string();
    if (scheme == "socks") {
        // SOCKS needs an explicit port, defaulting to 80 for http and 443 for https; any other
        // scheme without a port is rejected.
        int32_t port = target.authority.portDefined ? target.authority.port : -1;
        if (port < 0 && target.scheme() == "http") port = 80;
        if (port < 0 && target.scheme() == "https") port = 443;
        if (port < 0) throw std::invalid_argument("Unknown protocol for proxying connection");
        return SOCKS::tunnel(m_streamBroker, proxy, nullptr, target.authority.host(), uint16_t(port));
    }
    // https proxies, and http proxies for non-http targets, are reached through a tunnel. The
    // mutex is held only while the tunnel broker is fetched.
    if (scheme == "https" || (scheme == "http" && !isForwardProxyFor(proxy, target))) {
        RequestBroker::ptr broker;
        {
            ScopedLockImpl<FiberMutex> lock(m_mutex);
            broker = tunnelBroker();
        }
        return tunnel(broker, proxy, target);
    }
    // Direct connections and forward proxies open a stream straight to the key.
    return m_streamBroker->getStream(key);
}

ConnectionCache::Result ConnectionCache::getConnectionViaProxy(const URI& target, const URI& proxy,
                                                               ScopedLockImpl<FiberMutex>& lock) {
    const bool forward = isForwardProxyFor(proxy, target);
    const URI key = forward ? proxy : target;
    // The null entry reserves a slot that counts toward connectionsPerHost, and the attempt number
    // is taken for failure matching.
    std::shared_ptr<ConnectionInfo>& slot = m_connections[key];
    if (!slot) slot = std::make_shared<ConnectionInfo>(m_mutex);
    std::shared_ptr<ConnectionInfo> info = slot;
    info->connections.push_back(nullptr);
    const uint64_t attempt = ++info->attemptsStarted;
    QUARNEL_LOG_TRACE(g_log) << HexAddress{this} << " establishing connection to " << Redacted{key};
    // The mutex is released for the connect and the TLS handshake, both of which can block.
    lock.unlock();

    std::shared_ptr<ClientConnection> connection;
    std::exception_ptr failure;
    try {
        Stream::ptr stream = connect(target, proxy, key);
        // TLS is added only for an https key, so a forward-proxy key (http) stays plain.
        secureStream(key, stream);
        lock.lock();
        if (m_closing) QUARNEL_THROW(OperationAbortedException());
        connection = std::make_shared<ClientConnection>(stream, timerManager);
        QUARNEL_LOG_TRACE(g_log) << HexAddress{this} << " connection " << HexAddress{connection.get()} << " to "
                                 << Redacted{key} << " established";
        connection->requestLimit = requestsPerConnection;
        // The callbacks keep only a weak reference and the raw address, so they keep neither the
        // cache nor the connection alive.
        std::weak_ptr<ConnectionCache> self = weak_from_this();
        ClientConnection* address = connection.get();
        stream->onRemoteClose([self, key, address] { dropConnection(self, key, address); });
        applyHttpTimeouts(*this, *connection);
        if (idleTimeout != ~0ull && timerManager)
            connection->idleTimeout(idleTimeout, [self, key, address] { dropConnection(self, key, address); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        lock.lock();
        QUARNEL_LOG_TRACE(g_log) << HexAddress{this} << " connection to " << Redacted{key}
                                 << " failed: " << boost::diagnostic_information(failure);
        // While closing, abortConnections has already cleared the map, so the failure is only
        // rethrown.
        if (m_closing) std::rethrow_exception(failure);
        // Removes one placeholder, the first null found, since placeholders cannot be told apart.
        for (auto it = info->connections.begin(); it != info->connections.end(); ++it) {
            if (!*it) {
                info->connections.erase(it);
                break;
            }
        }
        // failures and lastFailedAttempt let waiters tell that an attempt they counted has failed.
        ++info->failures;
        info->lastFailedAttempt = attempt;
        info->condition.broadcast();
        if (info->connections.empty()) {
            auto it = m_connections.find(key);
            // The key is erased only if the map still holds this same info.
            if (it != m_connections.end() && it->second == info) m_connections.erase(it);
        }
        std::rethrow_exception(failure);
    }
    // Fills the first placeholder with the new connection, then wakes the waiters so they can
    // choose it.
    for (std::shared_ptr<ClientConnection>& entry : info->connections) {
        if (!entry) {
            entry = connection;
            break;
        }
    }
    info->condition.broadcast();
    return {connection, forward};
}

void ConnectionCache::stopIdleTimer(ClientConnection& connection) {
    // An idle timer is started only under these same conditions, and ~0ull stops it.
    if (idleTimeout != ~0ull && timerManager) connection.idleTimeout(~0ull, nullptr);
}

// Drops connections that no longer take new requests but keeps placeholders. Keys whose lists
// become empty are erased.
void ConnectionCache::pruneConnections() {
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        std::list<std::shared_ptr<ClientConnection>>& list = it->second->connections;
        for (auto entry = list.begin(); entry != list.end();) {
            if (*entry && !(*entry)->newRequestsAllowed()) {
                stopIdleTimer(**entry);
                entry = list.erase(entry);
            } else {
                ++entry;
            }
        }
        it = list.empty() ? m_connections.erase(it) : std::next(it);
    }
}

void ConnectionCache::dropConnection(const std::weak_ptr<ConnectionCache>& self, const URI& key,
                                     ClientConnection* connection) {
    // Returns quietly if the cache is already gone.
    ptr cache = self.lock();
    if (!cache) return;
    ScopedLockImpl<FiberMutex> lock(cache->m_mutex);
    auto it = cache->m_connections.find(key);
    if (it == cache->m_connections.end()) {
        QUARNEL_LOG_TRACE(g_log) << HexAddress{cache.get()} << " Failed to drop connection to " << Redacted{key}
                                 << "not found in our cache ";
        return;
    }
    std::list<std::shared_ptr<ClientConnection>>& list = it->second->connections;
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
        if (entry->get() != connection) continue;
        QUARNEL_LOG_TRACE(g_log) << HexAddress{cache.get()} << " dropping connection " << HexAddress{connection}
                                 << " to " << Redacted{key};
        cache->stopIdleTimer(**entry);
        list.erase(entry);
        // The key is erased when its last entry goes, and an address not in the list leaves the
        // map unchanged.
        if (list.empty()) cache->m_connections.erase(it);
        return;
    }
}

void ConnectionCache::abortConnections() {
    {
        ScopedLockImpl<FiberMutex> lock(m_mutex);
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " aborting all connections";
        // m_closing is set under the mutex and waiters are woken, so each waiter throws
        // OperationAbortedException and no new connection gets stored.
        m_closing = true;
        for (auto& [key, info] : m_connections) {
            info->condition.broadcast();
            for (const std::shared_ptr<ClientConnection>& connection : info->connections) {
                if (!connection) continue;
                connection->stream->cancelRead();
                connection->stream->cancelWrite();
                stopIdleTimer(*connection);
            }
        }
        m_connections.clear();
    }
    // Pending stream-broker work is cancelled after the mutex is released.
    m_streamBroker->cancelPending();
}

}  // namespace HTTP
}  // namespace Quarnel
