/*
 * Builds the fetcher as a closure over the broker and origins: it parses the URL, lets allowed
 * compare scheme, host without case and effective port against each origin, sends a GET and waits
 * for the response head, then checks through answeredFrom that the request's Host header still
 * names the target. Every refusal goes through refuse, which logs and throws.
 */
#include "corvath/url_fetch.h"

#include <strings.h>

#include <stdexcept>

#include "corvath/vossic.h"
#include "quarnel/http/client.h"
#include "quarnel/log.h"

namespace Corvath {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("corvath:keymanager");

bool sameText(const std::string& a, const std::string& b) {
    // Lengths are compared first, so strncasecmp covers the whole of both strings: "Example.com"
    // matches "example.COM".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool sameOrigin(const std::string& host, int port, const Quarnel::URI& origin) {
    return sameText(host, origin.authority.host()) && port == Vossic::effectivePort(origin);
}

bool allowed(const Quarnel::URI& target, const std::vector<Quarnel::URI>& origins) {
    // A target without a host is refused before any origin is compared.
    if (!sameText(target.scheme(), "https") || !target.authority.hostDefined)
        return false;
    for (const Quarnel::URI& origin : origins) {
        // The origin must be https too; its path plays no part.
        if (sameText(origin.scheme(), "https") && sameOrigin(target.authority.host(), Vossic::effectivePort(target), origin))
            return true;
    }
    return false;
}

// The host the exchange was sent to, by its Host header: a redirect may have taken it elsewhere.
bool answeredFrom(const Quarnel::HTTP::ClientRequest& exchange, const Quarnel::URI& target) {
    Quarnel::URI::Authority sentTo;
    try {
        sentTo = exchange.request().request.host;
    } catch (const std::invalid_argument&) {
        return false;
    }
    // A Host header without a usable port stands for 443, the https default.
    const int port = sentTo.portDefined && sentTo.port >= 0 ? sentTo.port : 443;
    return sameText(sentTo.host(), target.authority.host()) && port == Vossic::effectivePort(target);
}

[[noreturn]] void refuse(const std::string& url, const char* reason) {
    QUARNEL_LOG_ERROR(g_log) << "Refused to fetch " << url << ": " << reason;
    QUARNEL_THROW(UrlRefusedException());
}

}  // namespace

UrlFetcher serviceUrlFetcher(Quarnel::HTTP::RequestBroker::ptr broker, std::vector<Quarnel::URI> allowedOrigins) {
    return [broker = std::move(broker), origins = std::move(allowedOrigins)](const std::string& url) {
        Quarnel::URI target;
        try {
            target = url;
        } catch (const std::invalid_argument&) {
            refuse(url, "not a URI");
        }
        if (!allowed(target, origins))
            refuse(url, "only https addresses of the account service are fetched");

        Quarnel::HTTP::Request request;
        request.requestLine.method = Quarnel::HTTP::GET;
        request.requestLine.uri = target;
        Quarnel::HTTP::ClientRequest::ptr exchange = broker->request(request, false, Quarnel::HTTP::BodyCallback());
        // The Host check and the status read below both need the response head, so it is awaited
        // first.
        exchange->ensureResponse();
        if (!answeredFrom(*exchange, target))
            refuse(url, "the answer came from another host");
        UrlResponse response;
        response.status = unsigned(exchange->response().statusLine.status);
        // Any other status returns with a null body.
        if (response.status == 200)
            response.body = exchange->responseStream();
        return response;
    };
}

}  // namespace Corvath
