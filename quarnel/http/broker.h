#pragma once
// The request-broker chain: filters wrap a parent broker and add one concern each (redirects, retries,
// the User-Agent header, authentication); the base broker gets a client connection from a connection
// broker, which builds its connections on streams from a stream broker. A chain is shared by every fiber
// that uses it, so brokers keep no per-request state in their members.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/error_info.hpp>
#include <openssl/types.h>

#include "quarnel/http/http.h"
#include "quarnel/http/stream_broker.h"
#include "quarnel/socket.h"
#include "quarnel/uri.h"

namespace Quarnel {

class IOManager;
class Scheduler;
class TimerManager;

namespace HTTP {

class ClientConnection;
class ClientRequest;

// Where a failure below the base broker happened; the retry broker decides by it.
enum ExceptionSource {
    SOURCE_CONNECT = 0,   // while a connection was being obtained
    SOURCE_EXCHANGE = 1,  // while the request was being sent or its response read
};
struct tag_source;
typedef boost::error_info<tag_source, ExceptionSource> errinfo_source;

// The connection that a request was waiting for could not be made.
struct PriorConnectionFailedException : virtual Exception {};

// Writes the request body: takes requestStream() of the exchange, writes and closes it. Called again for
// every attempt, redirect hop or authentication round, so it must be able to produce the body again.
typedef std::function<void(std::shared_ptr<ClientRequest>)> BodyCallback;

class RequestBroker {
public:
    typedef std::shared_ptr<RequestBroker> ptr;

    virtual ~RequestBroker() = default;
    // Runs one exchange for the record and returns it with its response head read; the caller reads or
    // discards the body. Brokers may change the record (Host, User-Agent, the URI of the last followed
    // 301); the request-line URI is otherwise as given when the call returns or throws. Without a body
    // callback the request has no body. forceNewConnection skips cached connections.
    virtual std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection = false,
                                                   BodyCallback bodyCallback = BodyCallback()) = 0;
};

class RequestBrokerFilter : public RequestBroker {
public:
    typedef std::shared_ptr<RequestBrokerFilter> ptr;

    explicit RequestBrokerFilter(RequestBroker::ptr parent, std::weak_ptr<RequestBroker> weakParent = {})
        : m_parent(std::move(parent)), m_weakParent(std::move(weakParent)) {}

    // The strong parent, else the weak one locked; throws std::logic_error when neither is there.
    RequestBroker::ptr parent() const;

protected:
    RequestBroker::ptr m_parent;
    std::weak_ptr<RequestBroker> m_weakParent;
};

// A stream broker stacked over another one (the factory sets its parent).
class StreamBrokerFilter : public StreamBroker {
public:
    typedef std::shared_ptr<StreamBrokerFilter> ptr;

    explicit StreamBrokerFilter(StreamBroker::ptr parent = {}, std::weak_ptr<StreamBroker> weakParent = {})
        : m_parent(std::move(parent)), m_weakParent(std::move(weakParent)) {}

    // The strong parent, else the weak one locked; throws std::logic_error when neither is there.
    StreamBroker::ptr parent() const;
    void parent(StreamBroker::ptr parent);
    void parent(std::weak_ptr<StreamBroker> parent);

    void cancelPending() override;

protected:
    StreamBroker::ptr m_parent;
    std::weak_ptr<StreamBroker> m_weakParent;
};

class ConnectionBroker {
public:
    typedef std::shared_ptr<ConnectionBroker> ptr;

    explicit ConnectionBroker(TimerManager* timerManager = nullptr) : timerManager(timerManager) {}
    virtual ~ConnectionBroker() = default;

    // A connection the request for uri can be sent on, and whether it leads to a plain HTTP proxy (then the
    // request line carries the absolute URI).
    virtual std::pair<std::shared_ptr<ClientConnection>, bool> getConnection(const URI& uri,
                                                                             bool forceNewConnection) = 0;

    // For an https URI, replaces the stream by a TLS stack verified against the URI's host; any other URI
    // leaves it alone.
    void secureStream(const URI& uri, Stream::ptr& stream);

    // After the handshake, require a verified peer certificate. Turning it off is logged as a warning.
    bool verifyPeerCertificate = true;
    // Send the host for server-name indication and check the certificate against it.
    bool verifyHostName = true;
    // Microseconds, ~0 none.
    uint64_t httpReadTimeout = ~0ull;
    uint64_t httpWriteTimeout = ~0ull;
    uint64_t idleTimeout = ~0ull;
    // Only while the handshake and the certificate checks run.
    uint64_t tlsReadTimeout = ~0ull;
    uint64_t tlsWriteTimeout = ~0ull;
    // Not owned; null lets each TLS stream make its own.
    SSL_CTX* tlsContext = nullptr;
    // Not owned; runs the time-outs and idle timers of the connections.
    TimerManager* timerManager;
};

// Asked for credentials for the request to uri (previous: the exchange answered by a challenge, null
// at first). scheme, realm, user and password are in/out; attempts counts the earlier answers. True to
// try with what the four strings now hold, false to give up.
typedef std::function<bool(const URI& uri, std::shared_ptr<ClientRequest> previous, std::string& scheme,
                           std::string& realm, std::string& user, std::string& password, size_t attempts)>
    CredentialsCallback;

// The authority without its user-info: what may be sent in a request line or written to a log.
URI::Authority withoutUserinfo(const URI::Authority& authority);

// Answers the first challenge with Basic and the given user and password, and gives up on every later one.
CredentialsCallback fixedBasicCredentials(std::string user, std::string password);

// What createRequestBroker builds a chain from. Time-outs are microseconds, ~0 none.
struct RequestBrokerOptions {
    // Not owned. Sockets go on it; its timers serve when timerManager is null.
    IOManager* ioManager = nullptr;
    // Not owned. Name lookups run on it.
    Scheduler* scheduler = nullptr;
    // Adds a retry broker; asked with the retry count whether to retry.
    std::function<bool(size_t)> retryCallback;
    // Called with every new socket before it connects.
    std::function<void(Socket::ptr)> socketCallback;
    bool followRedirects = true;
    // Not owned.
    TimerManager* timerManager = nullptr;
    uint64_t connectTimeout = ~0ull;
    uint64_t tlsReadTimeout = ~0ull;
    uint64_t tlsWriteTimeout = ~0ull;
    uint64_t httpReadTimeout = ~0ull;
    uint64_t httpWriteTimeout = ~0ull;
    // Connection cache only.
    uint64_t idleTimeout = ~0ull;
    uint64_t connectionsPerHost = 1;
    uint64_t requestsPerConnection = ~0ull;
    // Proxies to try for a URI, in order; an empty list means direct.
    std::function<std::vector<URI>(const URI&)> proxyForUri;
    // Carries the CONNECT requests of tunnels.
    RequestBroker::ptr proxyBroker;
    // Answers 401 and 407 challenges; either adds an authentication broker.
    CredentialsCallback serverCredentials;
    CredentialsCallback proxyCredentials;
    // Stacked over the socket stream broker and used in its place.
    StreamBrokerFilter::ptr streamBrokerFilter;
    // Not owned.
    SSL_CTX* tlsContext = nullptr;
    // Off only for peers known not to have a verifiable certificate; logged as a warning.
    bool verifyPeerCertificate = true;
    bool verifyHostName = true;
    // False: a fresh connection for every request.
    bool useConnectionCache = true;
    // Adds a user-agent broker when not empty.
    ProductAndCommentList userAgent;
};

}  // namespace HTTP
}  // namespace Quarnel
