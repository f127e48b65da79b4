#pragma once
// Follows 301, 302 and 307 answers. A permanent redirect leaves its target in the caller's record; a loop,
// or too many hops, ends in CircularRedirectException. Credentials never follow a redirect to another
// origin (scheme, host and port), and a request that carries credentials is not redirected from https to
// http at all: that answer goes back to the caller.

#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {

class CircularRedirectException : public virtual Exception {
public:
    explicit CircularRedirectException(const URI& uri) : uri(uri) {}
    const char* what() const noexcept override { return "Circular redirect"; }

    // Where the request started, or the target of the last permanent redirect followed.
    URI uri;
};

class RedirectRequestBroker : public RequestBrokerFilter {
public:
    typedef std::shared_ptr<RedirectRequestBroker> ptr;

    explicit RedirectRequestBroker(RequestBroker::ptr parent) : RequestBrokerFilter(std::move(parent)) {}

    std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection = false,
                                           BodyCallback bodyCallback = BodyCallback()) override;

    // The redirect answer that makes the count reach this throws, so one fewer are followed.
    uint64_t maxRedirects = 70;
    bool follow301 = true;
    bool follow302 = true;
    bool follow307 = true;
};

// Same scheme, host (ignoring case) and port, a missing port read as the scheme's default.
bool sameOrigin(const URI& a, const URI& b);

}  // namespace HTTP
}  // namespace Quarnel
