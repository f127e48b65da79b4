#pragma once
// Keeps HTTP/1.1 client connections per target (or per plain HTTP proxy) and shares them between
// requests: up to connectionsPerHost per key, then requests share the least busy one, or wait while all
// are still being made. New connections go directly, through a plain HTTP proxy (http targets only), a
// CONNECT tunnel, or SOCKS. An https target is always reached through a tunnel, so that no proxy sees its
// requests in clear.
//
// One fiber mutex guards the map; it is released while a connection is being made and while a request
// waits, and is taken before a connection's own lock. All logging goes to "quarnel:http:connectioncache"
// with the credentials of URIs left out.

#include <list>
#include <map>

#include "quarnel/fibersync.h"
#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {

class ConnectionCache : public ConnectionBroker, public std::enable_shared_from_this<ConnectionCache> {
public:
    typedef std::shared_ptr<ConnectionCache> ptr;

    static ptr create(StreamBroker::ptr streamBroker, TimerManager* timerManager);

    // Throws OperationAbortedException after abortConnections, PriorConnectionFailedException when a
    // connection attempt this request waited for failed, else the failure of the last proxy (or of the
    // direct connection).
    std::pair<std::shared_ptr<ClientConnection>, bool> getConnection(const URI& uri, bool forceNewConnection) override;

    // For shutdown, final: cancels the I/O of cached connections and connects in progress, wakes waiters;
    // every later getConnection fails.
    void abortConnections();

    uint64_t connectionsPerHost = 1;
    uint64_t requestsPerConnection = ~0ull;
    // Proxies to try, in order; an empty list (or no callback) means direct. Schemes: "http" (a forward
    // proxy for http targets, a CONNECT tunnel for https ones), "https" (a CONNECT tunnel), "socks".
    std::function<std::vector<URI>(const URI&)> proxyForUri;
    // Carries the CONNECT requests; without one, each tunnel gets a fresh connection of its own.
    RequestBroker::ptr proxyBroker;

private:
    typedef std::pair<std::shared_ptr<ClientConnection>, bool> Result;

    struct ConnectionInfo {
        explicit ConnectionInfo(FiberMutex& mutex) : condition(mutex) {}
        // In the order started; empty entries are connections being made.
        std::list<std::shared_ptr<ClientConnection>> connections;
        FiberConditionVariable condition;
        // Attempts are numbered per key; a waiter fails only for an attempt begun before it waited that
        // failed after it began waiting.
        uint64_t attemptsStarted = 0;
        uint64_t failures = 0;
        uint64_t lastFailedAttempt = 0;
    };
    typedef std::map<URI, std::shared_ptr<ConnectionInfo>> Map;

    ConnectionCache(StreamBroker::ptr streamBroker, TimerManager* timerManager)
        : ConnectionBroker(timerManager), m_streamBroker(std::move(streamBroker)) {}

    Result getConnectionViaProxyFromCache(const URI& target, const URI& proxy);
    Result getConnectionViaProxy(const URI& target, const URI& proxy, ScopedLockImpl<FiberMutex>& lock);
    Stream::ptr connect(const URI& target, const URI& proxy, const URI& key);
    RequestBroker::ptr tunnelBroker();
    void pruneConnections();
    void stopIdleTimer(ClientConnection& connection);
    static void dropConnection(const std::weak_ptr<ConnectionCache>& self, const URI& key, ClientConnection* connection);

    FiberMutex m_mutex;
    StreamBroker::ptr m_streamBroker;
    Map m_connections;
    bool m_closing = false;
    RequestBroker::ptr m_ownTunnelBroker;
};

// A plain forward proxy for this target: an "http" proxy and an "http" target.
bool isForwardProxyFor(const URI& proxy, const URI& target);

}  // namespace HTTP
}  // namespace Quarnel
