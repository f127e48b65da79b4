#pragma once
// OAuth 2 bearer tokens on every exchange that passes through. Before each try the broker asks its
// callback for a token (with the request's URI and the try number, from 0); a 401 answer with a Bearer
// challenge is tried again with the next number, until the callback declines and gets that last
// exchange. The header carries the Base64 form of the token, never the token itself, and goes only on the
// exchanges: the caller's record keeps its own Authorization. Over plain http to a host other than
// loopback no token is asked for or sent unless the broker is built to allow it.

#include <memory>
#include <string>

#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {
namespace OAuth2 {

// token arrives empty on every try and the callback puts the token in it; true to send it, false to
// give up.
typedef std::function<bool(const URI& uri, std::shared_ptr<ClientRequest> previous, std::string& token,
                           size_t attempts)>
    TokenCallback;

// Authorization: scheme "Bearer", the Base64 form of the token as its token, no parameters.
void authorize(Request& request, const std::string& token);

class RequestBroker : public RequestBrokerFilter {
public:
    typedef std::shared_ptr<RequestBroker> ptr;

    RequestBroker(HTTP::RequestBroker::ptr parent, TokenCallback tokenCallback, bool allowPlainHttp = false);

    std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection = false,
                                           BodyCallback bodyCallback = BodyCallback()) override;

private:
    TokenCallback m_tokenCallback;
    bool m_allowPlainHttp;
};

}  // namespace OAuth2
}  // namespace HTTP
}  // namespace Quarnel
