/*
 * Gives each request a new direct connection: the URI is reduced to its origin, and a stream is
 * opened and secured for it. The stream is then wrapped in a ClientConnection with the broker's
 * time-outs applied.
 */
#include "quarnel/http/connection_no_cache.h"

#include "quarnel/http/client.h"

namespace Quarnel {
namespace HTTP {

URI originOf(const URI& uri) {
    URI origin;
    if (uri.schemeDefined) origin.scheme(uri.scheme());
    origin.authority = uri.authority;
    return origin;
}

void applyHttpTimeouts(const ConnectionBroker& broker, ClientConnection& connection) {
    // ~0ull leaves the connection's own default in place. The write time-out needs a timeout
    // stream and is skipped when the connection has none.
    if (broker.httpReadTimeout != ~0ull) connection.readTimeout = broker.httpReadTimeout;
    if (broker.httpWriteTimeout != ~0ull && connection.timeoutStream())
        connection.timeoutStream()->setWriteTimeout(broker.httpWriteTimeout);
}

std::pair<std::shared_ptr<ClientConnection>, bool> ConnectionNoCache::getConnection(const URI& uri, bool) {
    const URI target = originOf(uri);
    Stream::ptr stream = m_streamBroker->getStream(target);
    secureStream(target, stream);
    auto connection = std::make_shared<ClientConnection>(stream, timerManager);
    applyHttpTimeouts(*this, *connection);
    return {connection, false};
}

}  // namespace HTTP
}  // namespace Quarnel
