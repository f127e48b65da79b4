#pragma once
// HTTP authentication of every exchange that passes through: the broker answers 401 (server) and 407
// (proxy) challenges with Basic, Digest, Negotiate or NTLM credentials that it asks for through a
// callback per side, and sends the request again until the answer is no challenge it can meet or a
// callback gives up; the caller then gets that last exchange. The callbacks see the request's URI (scheme,
// host and port) and the attempt number, and decide when to stop.
//
// Credentials go only on the exchanges: the caller's record keeps its own Authorization and
// Proxy-Authorization values. Over plain http to a host other than loopback no credentials are asked
// for or sent unless the broker is built to allow it.

#include <memory>
#include <string>

#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {

namespace BasicAuth {
// Scheme "Basic", the Base64 form of username ":" password as its token, no parameters.
void authorize(AuthParams& authorization, const std::string& username, const std::string& password);
}  // namespace BasicAuth

// Whether credentials may be sent to the URI without the caller's leave: over https, or to a loopback
// host (localhost, 127.0.0.0/8, ::1).
bool credentialsSafeFor(const URI& uri);

class AuthRequestBroker : public RequestBrokerFilter {
public:
    typedef std::shared_ptr<AuthRequestBroker> ptr;

    // Either callback may be empty. allowPlainHttp lets credentials go over plain http to any host.
    AuthRequestBroker(RequestBroker::ptr parent, CredentialsCallback serverCredentials,
                      CredentialsCallback proxyCredentials = CredentialsCallback(), bool allowPlainHttp = false);

    std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection = false,
                                           BodyCallback bodyCallback = BodyCallback()) override;

private:
    CredentialsCallback m_serverCredentials;
    CredentialsCallback m_proxyCredentials;
    bool m_allowPlainHttp;
};

// Keeps the caller's Authorization and Proxy-Authorization values and puts them back when it goes, so
// that credentials set for the exchanges of one call stay off the caller's record.
class CallersAuthorization {
public:
    explicit CallersAuthorization(Request& request)
        : m_request(request),
          m_authorization(request.request.authorization),
          m_proxyAuthorization(request.request.proxyAuthorization) {}
    ~CallersAuthorization();
    CallersAuthorization(const CallersAuthorization&) = delete;
    CallersAuthorization& operator=(const CallersAuthorization&) = delete;

private:
    Request& m_request;
    AuthParams m_authorization;
    AuthParams m_proxyAuthorization;
};

}  // namespace HTTP
}  // namespace Quarnel
