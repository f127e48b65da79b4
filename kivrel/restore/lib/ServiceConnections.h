#pragma once
// The request-broker stacks of the two service clients: the one place where the application sets the
// HTTP client's time-outs, retries, TLS context and verification switches, user agent and proxy support.
// The verification switches come from the registry ("ssl.verifypeercertificate", "ssl.verifyhostname");
// every connection made with one of them off logs a warning naming it.

#include <functional>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include "quarnel/http/broker.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/iomanager.h"

namespace Ulvo {

// A new stack over the I/O manager (not owned) and the TLS context (not owned; it must outlive the stack):
// no redirects followed, every request sent as "ulsync_windows_client/<clientVersion>", failed requests
// retried as the callback says (none when it is empty). Returns the outermost broker and the connection
// cache. Failures while building (the proxy settings' session cannot be opened) throw.
std::pair<Quarnel::HTTP::RequestBroker::ptr, Quarnel::HTTP::ConnectionCache::ptr> createServiceBrokers(
    Quarnel::IOManager* ioManager, const std::string& clientVersion, std::function<bool(size_t)> retryCallback,
    SSL_CTX* tlsContext);

// Fills the record's proxy fields: the user's proxy settings (detection, PAC scripts, manual lists) as the
// proxy lookup, and a stack built from a copy of the record, without retries, for the CONNECT tunnels.
// Returns that proxy stack; the record holds what it needs.
std::pair<Quarnel::HTTP::RequestBroker::ptr, Quarnel::HTTP::ConnectionCache::ptr> addProxySupport(
    Quarnel::HTTP::RequestBrokerOptions& options);

}  // namespace Ulvo
