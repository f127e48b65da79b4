#include "quarnel/http/auth_broker.h"

#include <arpa/inet.h>

#include "quarnel/http/client.h"
#include "quarnel/http/digest.h"
#include "quarnel/http/negotiate.h"
#include "quarnel/string.h"

namespace Quarnel {
namespace HTTP {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return !CaseInsensitiveLess()(a, b) && !CaseInsensitiveLess()(b, a);
}

// The first challenge of the scheme (ignoring case) and, when realm is not empty, of that realm.
const AuthParams* findChallenge(const ChallengeList& challenges, const std::string& scheme,
                                const std::string& realm = std::string())
{
    for (const AuthParams& challenge : challenges) {
        if (!equalsIgnoringCase(challenge.scheme, scheme))
            continue;
        if (realm.empty())
            return &challenge;
        auto it = challenge.parameters.find("realm");
        if (it != challenge.parameters.end() && equalsIgnoringCase(it->second, realm))
            return &challenge;
    }
    return nullptr;
}

bool answerable(const ChallengeList& challenges)
{
    for (const char* scheme : {"Basic", "Digest", "Negotiate", "NTLM"}) {
        if (findChallenge(challenges, scheme))
            return true;
    }
    return false;
}

// One side (server or proxy) of the loop: which header and challenge list it uses, its callback, its
// attempt count and its multi-leg handshake.
struct Side {
    Side(const CredentialsCallback& callback, AuthParams& (*header)(Request&),
         const ChallengeList& (*challenges)(const Response&), int status)
        : callback(callback), header(header), challenges(challenges), status(status)
    {
    }

    const CredentialsCallback& callback;
    AuthParams& (*header)(Request&);
    const ChallengeList& (*challenges)(const Response&);
    int status;
    size_t attempts = 0;
    // A Negotiate or NTLM handshake in progress, and its scheme.
    std::unique_ptr<NegotiateAuth> handshake;
    std::string handshakeScheme;

    // Feeds the previous response's challenge of the handshake's scheme to it; false (and the handshake
    // is over) when there is none or it refused.
    bool continueHandshake(Request& request, const ClientRequest& previous)
    {
        if (!handshake)
            return false;
        const AuthParams* challenge = findChallenge(challenges(previous.response()), handshakeScheme);
        if (challenge && handshake->authorize(*challenge, header(request), request.requestLine.uri))
            return true;
        handshake.reset();
        return false;
    }
};

AuthParams& serverHeader(Request& request)
{
    return request.request.authorization;
}
AuthParams& proxyHeader(Request& request)
{
    return request.request.proxyAuthorization;
}
const ChallengeList& serverChallenges(const Response& response)
{
    return response.response.wwwAuthenticate;
}
const ChallengeList& proxyChallenges(const Response& response)
{
    return response.response.proxyAuthenticate;
}

struct Credentials {
    std::string scheme, realm, username, password;
};

// Puts the scheme a callback chose on the side's header. Negotiate, NTLM and Digest need a challenge of
// theirs in the previous response; without one nothing is applied.
void apply(Side& side, const Credentials& credentials, Request& request, const ClientRequest* previous)
{
    AuthParams& header = side.header(request);
    if (credentials.scheme == "Negotiate" || credentials.scheme == "NTLM") {
        const AuthParams* challenge =
            previous ? findChallenge(side.challenges(previous->response()), credentials.scheme) : nullptr;
        if (!challenge)
            return;
        side.handshake = std::make_unique<NegotiateAuth>(credentials.username, credentials.password);
        side.handshakeScheme = credentials.scheme;
        side.handshake->authorize(*challenge, header, request.requestLine.uri);
    } else if (equalsIgnoringCase(credentials.scheme, "Basic")) {
        BasicAuth::authorize(header, credentials.username, credentials.password);
    } else if (equalsIgnoringCase(credentials.scheme, "Digest")) {
        const AuthParams* challenge =
            previous ? findChallenge(side.challenges(previous->response()), "Digest", credentials.realm) : nullptr;
        if (!challenge)
            return;
        // The server checks the answer against the request target as it was sent: the origin form on a
        // direct connection, the absolute form through a proxy.
        DigestAuth::authorize(*challenge, header, previous->request().requestLine.uri, request.requestLine.method,
                              credentials.username, credentials.password);
    }
}

bool isLoopback(const std::string& host)
{
    if (equalsIgnoringCase(host, "localhost"))
        return true;
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in_addr v4;
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

namespace BasicAuth {

void authorize(AuthParams& authorization, const std::string& username, const std::string& password)
{
    authorization.scheme = "Basic";
    authorization.param = base64encode(username + ":" + password);
    authorization.parameters.clear();
}

}  // namespace BasicAuth

bool credentialsSafeFor(const URI& uri)
{
    return (uri.schemeDefined && equalsIgnoringCase(uri.scheme(), "https")) || isLoopback(uri.authority.host());
}

CallersAuthorization::~CallersAuthorization()
{
    m_request.request.authorization = std::move(m_authorization);
    m_request.request.proxyAuthorization = std::move(m_proxyAuthorization);
}

AuthRequestBroker::AuthRequestBroker(RequestBroker::ptr parent, CredentialsCallback serverCredentials,
                                     CredentialsCallback proxyCredentials, bool allowPlainHttp)
    : RequestBrokerFilter(std::move(parent)),
      m_serverCredentials(std::move(serverCredentials)),
      m_proxyCredentials(std::move(proxyCredentials)),
      m_allowPlainHttp(allowPlainHttp)
{
}

std::shared_ptr<ClientRequest> AuthRequestBroker::request(Request& request, bool forceNewConnection,
                                                          BodyCallback bodyCallback)
{
    CallersAuthorization callers(request);
    const bool mayAsk = m_allowPlainHttp || credentialsSafeFor(request.requestLine.uri);
    static const CredentialsCallback none;
    Side server{mayAsk ? m_serverCredentials : none, serverHeader, serverChallenges, 401};
    Side proxy{mayAsk ? m_proxyCredentials : none, proxyHeader, proxyChallenges, 407};
    Credentials credentials;
    std::shared_ptr<ClientRequest> previous;

    // Asks the side's callback and applies its answer; false when it gives up (or there is none).
    auto ask = [&](Side& side) {
        if (!side.callback)
            return false;
        const bool answered = side.callback(request.requestLine.uri, previous, credentials.scheme, credentials.realm,
                                            credentials.username, credentials.password, side.attempts);
        ++side.attempts;
        if (answered)
            apply(side, credentials, request, previous.get());
        return answered;
    };

    while (true) {
        bool send = false;
        if (previous) {
            proxy.continueHandshake(request, *previous);
            send = server.continueHandshake(request, *previous) || proxy.handshake;
        }
        if (!send) {
            const int status = previous ? previous->response().statusLine.status : 0;
            if (!previous || status == server.status) {
                if (!ask(server) && previous)
                    return previous;
                send = previous != nullptr;
            }
            if (!send && (!previous || status == proxy.status) && !ask(proxy) && previous)
                return previous;
        }

        if (previous) {
            previous->finish();
        } else {
            server.attempts = proxy.attempts = 1;
        }
        // The body callback is handed down again: every attempt produces the body anew.
        previous = parent()->request(request, forceNewConnection, bodyCallback);
        previous->ensureResponse();
        const Response& response = previous->response();
        if (response.statusLine.status == server.status) {
            if (!answerable(serverChallenges(response)))
                return previous;
        } else if (response.statusLine.status == proxy.status) {
            if (!answerable(proxyChallenges(response)))
                return previous;
        } else {
            return previous;
        }
    }
}

}  // namespace HTTP
}  // namespace Quarnel
