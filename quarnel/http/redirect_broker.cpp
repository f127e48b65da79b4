/*
 * Wraps a parent broker and reissues a request for as long as the answer carries a redirect status
 * this broker follows. Each hop resolves Location against the current URI and checks a hop count
 * and the list of URIs visited. Once the target leaves the starting origin, the hops switch to a
 * copy without credentials. On every exit the caller's request gets back either its original URI
 * or the last permanent target that was recorded.
 */
#include "quarnel/http/redirect_broker.h"

#include <optional>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "quarnel/http/client.h"

namespace Quarnel {
namespace HTTP {

namespace {

// An explicit non-negative port wins, otherwise the port is 80 or 443 by scheme. Any other scheme
// gives -1, so two such URIs without ports compare equal on port.
int32_t effectivePort(const URI& uri) {
    if (uri.authority.portDefined && uri.authority.port >= 0) return uri.authority.port;
    const std::string scheme = uri.scheme();
    if (boost::iequals(scheme, "http")) return 80;
    if (boost::iequals(scheme, "https")) return 443;
    return -1;
}

// Authorization, proxy authorization, or user info in the URI each count as credentials.
bool hasCredentials(const Request& request) {
    return !request.request.authorization.scheme.empty() || !request.request.proxyAuthorization.scheme.empty() ||
           request.requestLine.uri.authority.userinfoDefined;
}

}  // namespace

bool sameOrigin(const URI& a, const URI& b) {
    return boost::iequals(a.scheme(), b.scheme()) && boost::iequals(a.authority.host(), b.authority.host()) &&
           effectivePort(a) == effectivePort(b);
}

std::shared_ptr<ClientRequest> RedirectRequestBroker::request(Request& request, bool forceNewConnection,
                                                              BodyCallback bodyCallback) {
    URI saved = request.requestLine.uri;
    std::vector<URI> visited{saved};
    uint64_t hops = 0;
    // Once the request leaves its origin, the hops go on a copy without the caller's credentials, which
    // stay in the caller's record.
    std::optional<Request> stripped;
    // The destructor runs on return and on throw alike, writing saved back into the caller's
    // request.
    struct RestoreUri {
        Request& request;
        URI& saved;
        ~RestoreUri() { request.requestLine.uri = saved; }
    } restore{request, saved};

    while (true) {
        Request& current = stripped ? *stripped : request;
        std::shared_ptr<ClientRequest> exchange = parent()->request(current, forceNewConnection, bodyCallback);
        exchange->ensureResponse();
        const Response& response = exchange->response();
        const int status = response.statusLine.status;
        const bool follow = (status == 301 && follow301) || (status == 302 && follow302) || (status == 307 && follow307);
        if (!follow) return exchange;

        const URI from = current.requestLine.uri;
        const URI to = URI::transform(from, response.response.location);
        if (boost::iequals(from.scheme(), "https") && boost::iequals(to.scheme(), "http") && hasCredentials(current))
            return exchange;

        // Pre-increment: with maxRedirects at 70, the 70th redirect answer throws, so at most 69
        // redirects are followed.
        if (++hops == maxRedirects) throw CircularRedirectException(saved);
        // Checked against every URI so far, starting point included.
        for (const URI& uri : visited)
            if (uri.compare(to) == 0) throw CircularRedirectException(saved);
        visited.push_back(to);

        // The copy is made once, from the caller's request; later hops stay on it even if they
        // return to the origin.
        if (!stripped && !sameOrigin(from, to)) {
            stripped = request;
            stripped->request.authorization = AuthParams();
            stripped->request.proxyAuthorization = AuthParams();
        }
        if (stripped) {
            stripped->requestLine.uri = to;
            // User info in the Location target is dropped as well.
            stripped->requestLine.uri.authority = withoutUserinfo(to.authority);
        } else {
            request.requestLine.uri = to;
        }
        // A permanent move elsewhere is not kept where the caller's credentials would follow it.
        if (status == 301 && (!stripped || !hasCredentials(request))) saved = to;
        // The redirect exchange is finished before the next request is sent.
        exchange->finish();
    }
}

}  // namespace HTTP
}  // namespace Quarnel
