#pragma once
// Builds a whole request-broker chain from the options record. Outermost first, a request passes the
// user-agent, retry, redirect and authentication brokers, the base broker, the connection cache (or the
// no-cache broker) and the stream brokers. Nothing connects until the first request.

#include "quarnel/http/broker.h"
#include "quarnel/http/connection_cache.h"

namespace Quarnel {
namespace HTTP {

// The outermost broker, and the connection cache whose abortConnections the caller runs at shutdown
// (empty without a cache).
std::pair<RequestBroker::ptr, ConnectionCache::ptr> createRequestBroker(const RequestBrokerOptions& options);

}  // namespace HTTP
}  // namespace Quarnel
