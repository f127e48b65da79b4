/*
 * A request broker filter that overwrites every request's User-Agent with one fixed product list,
 * then passes the request on to its parent broker.
 */
#pragma once
// Sends every request with the same User-Agent, whatever the caller set.

#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {

class UserAgentRequestBroker : public RequestBrokerFilter {
public:
    typedef std::shared_ptr<UserAgentRequestBroker> ptr;

    UserAgentRequestBroker(RequestBroker::ptr parent, ProductAndCommentList userAgent)
        : RequestBrokerFilter(std::move(parent)), userAgent(std::move(userAgent)) {}

    std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection = false,
                                           BodyCallback bodyCallback = BodyCallback()) override {
        // Written into the caller's own Request, which keeps this value after the call returns.
        request.request.userAgent = userAgent;
        return parent()->request(request, forceNewConnection, std::move(bodyCallback));
    }

    ProductAndCommentList userAgent;
};

}  // namespace HTTP
}  // namespace Quarnel
