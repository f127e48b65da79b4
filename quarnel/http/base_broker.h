#pragma once
// The innermost request broker: turns a request record into an exchange on a connection from its
// connection broker. Failures while the connection is obtained carry SOURCE_CONNECT, failures of the
// exchange SOURCE_EXCHANGE. A body callback runs in a fiber of its own on the caller's scheduler while
// the calling fiber waits for the response head, so that an early answer (a challenge, an error) is seen
// during an upload.

#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {

class BaseRequestBroker : public RequestBroker {
public:
    typedef std::shared_ptr<BaseRequestBroker> ptr;

    explicit BaseRequestBroker(ConnectionBroker::ptr connectionBroker,
                               std::weak_ptr<ConnectionBroker> weakConnectionBroker = {})
        : m_connectionBroker(std::move(connectionBroker)), m_weakConnectionBroker(std::move(weakConnectionBroker)) {}

    // Sets Host (the URI's host, with its port when that is not the scheme's default). A CONNECT request's
    // URI names the proxy and carries the target's host:port as its second path segment.
    std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection = false,
                                           BodyCallback bodyCallback = BodyCallback()) override;

    // The Host header for a URI.
    static std::string hostHeader(const URI& uri);

private:
    ConnectionBroker::ptr connectionBroker() const;

    ConnectionBroker::ptr m_connectionBroker;
    std::weak_ptr<ConnectionBroker> m_weakConnectionBroker;
};

// Attaches the failure site to a boost exception held in the pointer; other exceptions stay as they are.
void tagSource(const std::exception_ptr& exception, ExceptionSource source);

}  // namespace HTTP
}  // namespace Quarnel
