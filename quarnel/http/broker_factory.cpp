/*
 * Assembles a broker chain from RequestBrokerOptions: a socket stream broker, optionally under the
 * caller's stream filter, feeds a connection cache or a no-cache connection broker, and request
 * brokers are wrapped around a base broker from the inside out.
 */
#include "quarnel/http/broker_factory.h"

#include "quarnel/http/base_broker.h"
#include "quarnel/http/connection_no_cache.h"
#include "quarnel/http/redirect_broker.h"
#include "quarnel/http/retry_broker.h"
#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/http/user_agent_broker.h"
#include "quarnel/iomanager.h"

namespace Quarnel {
namespace HTTP {

std::pair<RequestBroker::ptr, ConnectionCache::ptr> createRequestBroker(const RequestBrokerOptions& options) {
    TimerManager* timerManager = options.timerManager;
    // An IOManager doubles as timer manager when none is given; both null leaves the connection
    // brokers without one.
    if (!timerManager && options.ioManager) timerManager = options.ioManager;

    auto socketBroker = std::make_shared<SocketStreamBroker>(options.ioManager, options.scheduler);
    socketBroker->connectTimeout = options.connectTimeout;
    socketBroker->socketCallback = options.socketCallback;
    StreamBroker::ptr streamBroker = socketBroker;
    if (options.streamBrokerFilter) {
        // The caller's filter object is re-parented in place, so sharing it between two factory
        // calls leaves it over the later socket broker.
        options.streamBrokerFilter->parent(streamBroker);
        streamBroker = options.streamBrokerFilter;
    }

    ConnectionCache::ptr cache;
    ConnectionBroker::ptr connections;
    if (options.useConnectionCache) {
        cache = ConnectionCache::create(streamBroker, timerManager);
        cache->idleTimeout = options.idleTimeout;
        // Proxy choice, tunnel broker, idle time-out and per-host limits go only on the cache; the
        // no-cache broker gets none of them.
        cache->proxyForUri = options.proxyForUri;
        cache->proxyBroker = options.proxyBroker;
        cache->connectionsPerHost = options.connectionsPerHost;
        cache->requestsPerConnection = options.requestsPerConnection;
        connections = cache;
    } else {
        connections = std::make_shared<ConnectionNoCache>(streamBroker, timerManager);
    }
    connections->httpReadTimeout = options.httpReadTimeout;
    connections->httpWriteTimeout = options.httpWriteTimeout;
    connections->tlsReadTimeout = options.tlsReadTimeout;
    connections->tlsWriteTimeout = options.tlsWriteTimeout;
    connections->tlsContext = options.tlsContext;
    connections->verifyPeerCertificate = options.verifyPeerCertificate;
    connections->verifyHostName = options.verifyHostName;

    RequestBroker::ptr broker = std::make_shared<BaseRequestBroker>(connections);
    // Each filter wraps the previous one, so the user-agent broker is outermost and each retry
    // runs the whole redirect sequence again.
    if (options.followRedirects) broker = std::make_shared<RedirectRequestBroker>(broker);
    if (options.retryCallback) broker = std::make_shared<RetryRequestBroker>(broker, options.retryCallback);
    if (!options.userAgent.empty()) broker = std::make_shared<UserAgentRequestBroker>(broker, options.userAgent);
    return {broker, cache};
}

}  // namespace HTTP
}  // namespace Quarnel
