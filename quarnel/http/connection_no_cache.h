#pragma once
// A connection broker that makes a fresh direct connection for every request.

#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {

class ConnectionNoCache : public ConnectionBroker {
public:
    typedef std::shared_ptr<ConnectionNoCache> ptr;

    ConnectionNoCache(StreamBroker::ptr streamBroker, TimerManager* timerManager)
        : ConnectionBroker(timerManager), m_streamBroker(std::move(streamBroker)) {}

    // Never through a proxy.
    std::pair<std::shared_ptr<ClientConnection>, bool> getConnection(const URI& uri, bool forceNewConnection) override;

private:
    StreamBroker::ptr m_streamBroker;
};

// The URI reduced to scheme and authority.
URI originOf(const URI& uri);
// Applies the broker's HTTP read and write time-outs to a new connection.
void applyHttpTimeouts(const ConnectionBroker& broker, ClientConnection& connection);

}  // namespace HTTP
}  // namespace Quarnel
