/*
 * Adds OAuth 2 bearer tokens in a filter broker: request asks the token callback before each try,
 * writes the token into the record with authorize and hands the record to the parent. A
 * CallersAuthorization guard puts the caller's Authorization back on every way out, so the loop
 * may overwrite it freely.
 */
#include "quarnel/http/bearer.h"

#include "quarnel/http/auth_broker.h"
#include "quarnel/http/client.h"
#include "quarnel/string.h"

namespace Quarnel {
namespace HTTP {
namespace OAuth2 {

namespace {

bool bearerChallenged(const Response& response)
{
    if (response.statusLine.status != 401)
        return false;
    for (const AuthParams& challenge : response.response.wwwAuthenticate) {
        // Equal when neither is less than the other under the case-insensitive order.
        if (!CaseInsensitiveLess()(challenge.scheme, "Bearer") && !CaseInsensitiveLess()("Bearer", challenge.scheme))
            return true;
    }
    return false;
}

}  // namespace

void authorize(Request& request, const std::string& token)
{
    AuthParams& authorization = request.request.authorization;
    authorization.scheme = "Bearer";
    authorization.param = base64encode(token);
    authorization.parameters.clear();
}

RequestBroker::RequestBroker(HTTP::RequestBroker::ptr parent, TokenCallback tokenCallback, bool allowPlainHttp)
    : RequestBrokerFilter(std::move(parent)), m_tokenCallback(std::move(tokenCallback)), m_allowPlainHttp(allowPlainHttp)
{
}

std::shared_ptr<ClientRequest> RequestBroker::request(Request& request, bool forceNewConnection,
                                                      BodyCallback bodyCallback)
{
    CallersAuthorization callers(request);
    // Decided once per call; when false the callback is never called and the first exchange is
    // returned whatever its answer.
    const bool mayAsk = m_tokenCallback && (m_allowPlainHttp || credentialsSafeFor(request.requestLine.uri));
    std::shared_ptr<ClientRequest> previous;
    for (size_t attempts = 0;; ++attempts) {
        // Fresh for every try: a callback that appends must not send the last token twice over.
        std::string token;
        if (mayAsk && m_tokenCallback(request.requestLine.uri, previous, token, attempts)) {
            if (previous)
                previous->finish();
            authorize(request, token);
        } else if (previous) {
            return previous;
        }
        previous = parent()->request(request, forceNewConnection, bodyCallback);
        previous->ensureResponse();
        if (!bearerChallenged(previous->response()))
            return previous;
    }
}

}  // namespace OAuth2
}  // namespace HTTP
}  // namespace Quarnel
