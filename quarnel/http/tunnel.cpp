/*
 * Opens a byte stream to a target through an HTTP proxy: it sends a CONNECT naming the target's
 * host and port through the request broker and, once the proxy answers 200, returns the exchange's
 * connection stream for the caller's own protocol to run over.
 */
#include "quarnel/http/tunnel.h"

#include <stdexcept>

#include "quarnel/http/client.h"

namespace Quarnel {
namespace HTTP {

Stream::ptr tunnel(const RequestBroker::ptr& requestBroker, const URI& proxy, const URI& target) {
    if (!target.authority.hostDefined || target.authority.host().empty())
        throw std::invalid_argument("No host defined");
    std::string address = target.authority.host();
    // An explicit non-negative port wins; otherwise the scheme picks it, so host h over https
    // becomes h:443.
    if (target.authority.portDefined && target.authority.port >= 0)
        address += ":" + std::to_string(target.authority.port);
    else if (target.scheme() == "http")
        address += ":80";
    else if (target.scheme() == "https")
        address += ":443";
    else
        throw std::invalid_argument("Unknown protocol for proxying connection");

    Request request;
    request.requestLine.method = CONNECT;
    URI& uri = request.requestLine.uri;
    uri.scheme("http");
    // The proxy's credentials go in Proxy-Authorization (by an authentication broker), never in the URI.
    uri.authority = withoutUserinfo(proxy.authority);
    uri.path.append(address);
    request.request.host = address;
    request.general.connection.insert("Proxy-Connection");
    request.general.proxyConnection.insert("Keep-Alive");

    std::shared_ptr<ClientRequest> exchange = requestBroker->request(request);
    // Reads the response before its status is looked at; on failure the exception keeps the
    // exchange for the caller.
    exchange->ensureResponse();
    if (exchange->response().statusLine.status != 200)
        throw InvalidResponseException("Proxy connection failed", exchange);
    return exchange->connectionStream();
}

}  // namespace HTTP
}  // namespace Quarnel
