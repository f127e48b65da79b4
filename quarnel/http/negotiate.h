#pragma once
// The tokens of the Negotiate (SPNEGO) and NTLM HTTP authentication schemes, through the system's
// security packages. These schemes take several exchanges on one handshake, so one object holds the
// credentials and the security context from one challenge to the next; the authentication broker makes
// one per side (server, proxy) and drops it when the handshake ends. Logs at TRACE to
// "quarnel:http:negotiate", never a token or a password.

#include <string>

#include "platform/sspi.h"
#include "quarnel/http/http.h"
#include "quarnel/uri.h"

namespace Quarnel {
namespace HTTP {

class NegotiateAuth {
public:
    // An empty username uses the user's own credentials (the Kerberos ticket cache); "DOMAIN\user" names
    // the domain apart.
    NegotiateAuth(const std::string& username, const std::string& password);
    ~NegotiateAuth();
    NegotiateAuth(const NegotiateAuth&) = delete;
    NegotiateAuth& operator=(const NegotiateAuth&) = delete;

    // Writes the next token for the challenge (whose scheme names the package) into the authorization.
    // False when the challenge carries no token although the handshake has begun: the server refused it,
    // nothing is written and the object is finished. The service principal is "HTTP/" and the URI's
    // host. Security-package failures throw what their status maps to.
    bool authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri);

private:
    bool credentialsHeld() const;
    bool contextHeld() const;

    std::wstring m_username;
    std::wstring m_password;
    std::wstring m_domain;
    CredHandle m_credentials{~ULONG_PTR(0), ~ULONG_PTR(0)};
    CtxtHandle m_context{~ULONG_PTR(0), ~ULONG_PTR(0)};
};

}  // namespace HTTP
}  // namespace Quarnel
