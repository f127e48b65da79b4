/*
 * Adds the client's own request filters over the broker it is given and builds requests at its
 * current host. The constructor reduces the base URI to scheme and authority, copies it as the
 * current host and lays the host fall-back filter directly over the given chain; only with a retry
 * callback does it stack the 500/503 filter and then a retrying broker above, those two sharing
 * the client's retry counter. At send time the fall-back filter rewrites each request to the
 * current host, follows permitted moves and returns the current host to the base after a failed
 * connection or a closing reply.
 */
#include "corvath/zephal_client.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/exception/get_error_info.hpp>
#include <vector>

#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/http/client.h"
#include "quarnel/http/redirect_broker.h"
#include "quarnel/http/retry_broker.h"
#include "quarnel/log.h"

namespace Corvath {

namespace {

// Registered for the settings store; the client reads none of them.
const auto g_maxNonResumableSize = Quarnel::Config::lookup<unsigned long long>(
    "zephalclient.maxnonresumablesize", 262144ull, "Maximum size of files to send without using resumable protocols");
const auto g_idleTimeout = Quarnel::Config::lookup<unsigned long long>(
    "zephalclient.idletimeout", 30000000ull, "The timeout before abandoning an unused connection");
const auto g_progressThreshold = Quarnel::Config::lookup<unsigned long long>(
    "zephalclient.progressthreshold", 65536ull, "Number of bytes to report in a single progress callback message");
const auto g_log = Quarnel::Logger::lookup("corvath:zephalclient");
const auto g_patchHeadersLog = Quarnel::Logger::lookup("corvath:zephalclient:patchheaders");
const auto g_legacyPatchHeadersLog = Quarnel::Logger::lookup("corvath:zephalclient:legacypatchheaders");

using Quarnel::URI;
using Quarnel::HTTP::ClientRequest;
using Quarnel::HTTP::Request;
using Quarnel::HTTP::RequestBroker;

void setSchemeAndAuthority(URI& uri, const URI& from) {
    uri.scheme(from.scheme());
    uri.schemeDefined = true;
    uri.authority = from.authority;
}

bool sameSchemeAndAuthority(const URI& a, const URI& b) {
    // Ports count here, unlike in isServiceUri, so https on another port of the base host is a
    // different host.
    return a.scheme() == b.scheme() && a.authority.compare(b.authority) == 0;
}

// A failure while the connection was being got (not during the exchange).
bool isConnectFailure(const std::exception_ptr& failure) {
    // The failure is rethrown only to inspect its type; any other exception, or either of these
    // two without a SOURCE_CONNECT tag, counts as a failure during the exchange and gives false.
    try {
        std::rethrow_exception(failure);
    } catch (const Quarnel::SocketException& e) {
        const auto* source = boost::get_error_info<Quarnel::HTTP::errinfo_source>(e);
        return source && *source == Quarnel::HTTP::SOURCE_CONNECT;
    } catch (const Quarnel::UnexpectedEofException& e) {
        const auto* source = boost::get_error_info<Quarnel::HTTP::errinfo_source>(e);
        return source && *source == Quarnel::HTTP::SOURCE_CONNECT;
    } catch (...) {
        return false;
    }
}

// Sends every request to the client's current host and follows the service's moves itself.
class HostFallbackRequestBroker : public Quarnel::HTTP::RequestBrokerFilter {
public:
    HostFallbackRequestBroker(RequestBroker::ptr parent, const URI* baseHost, URI* currentHost,
                              std::function<void()> hostCallback)
        : RequestBrokerFilter(std::move(parent)),
          baseHost(baseHost),
          currentHost(currentHost),
          hostCallback(std::move(hostCallback)) {}

    std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection,
                                           Quarnel::HTTP::BodyCallback bodyCallback) override {
        // The request is edited in place; saved holds the URI handed back to the caller on every
        // exit.
        URI& uri = request.requestLine.uri;
        URI saved = uri;
        setSchemeAndAuthority(uri, *currentHost);
        std::vector<URI> visited{uri};
        uint64_t redirects = 0;
        while (true) {
            std::shared_ptr<ClientRequest> exchange;
            try {
                exchange = parent()->request(request, forceNewConnection, bodyCallback);
                exchange->ensureResponse();
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                // A failed connection to a moved host sends this and later requests back to the
                // base host and tries again; a failure at the base, or of any other kind, restores
                // the URI and rethrows.
                if (isConnectFailure(failure) && !sameSchemeAndAuthority(uri, *baseHost)) {
                    backToBase();
                    setSchemeAndAuthority(uri, *baseHost);
                    visited.clear();
                    continue;
                }
                uri = saved;
                throw;
            }

            const int status = exchange->response().statusLine.status;
            if (status == 301 || status == 302) {
                // The Location is resolved against the URI just tried, so a relative move keeps
                // its scheme and host.
                URI target = URI::transform(uri, exchange->response().response.location);
                if (!isServiceUri(target)) {
                    // Refused: the move goes back to the caller unfollowed.
                    QUARNEL_LOG_WARN(g_log) << "not following a move from " << uri << " to "
                                               << Quarnel::HTTP::withoutUserinfo(target.authority);
                    uri = saved;
                    return exchange;
                }
                // User-info in the Location is dropped so no credentials travel with the followed
                // request.
                target.authority = Quarnel::HTTP::withoutUserinfo(target.authority);
                // The counter is checked before the loop test: the seventieth permitted move in
                // one call throws even without a repeat.
                if (++redirects == maxRedirects) {
                    uri = saved;
                    throw Quarnel::HTTP::CircularRedirectException(saved);
                }
                for (const URI& seen : visited) {
                    if (seen.compare(target) == 0) {
                        uri = saved;
                        throw Quarnel::HTTP::CircularRedirectException(saved);
                    }
                }
                visited.push_back(target);
                // A 301 also moves the client's current host and makes the target the URI left in
                // the request; a 302 applies to this request only.
                if (status == 301) {
                    setSchemeAndAuthority(*currentHost, target);
                    saved = target;
                }
                uri = target;
                exchange->finish();
                continue;
            }

            // A reply saying the connection will close sends the next request back to the base
            // host; this reply is still returned.
            for (const std::string& token : exchange->response().general.connection) {
                if (boost::iequals(token, "close")) {
                    backToBase();
                    break;
                }
            }
            uri = saved;
            return exchange;
        }
    }

    const uint64_t maxRedirects = 70;

private:
    // Only https, and only the service's own host name.
    bool isServiceUri(const URI& target) const {
        // The port is not compared and the scheme and host are compared case-blind, e.g. HTTPS on
        // port 8443 of the base host name passes while http on the same host is refused.
        return target.schemeDefined && boost::iequals(target.scheme(), "https") && target.authority.hostDefined &&
               boost::iequals(target.authority.host(), baseHost->authority.host());
    }

    void backToBase() {
        *currentHost = *baseHost;
        if (hostCallback)
            hostCallback();
    }

    const URI* baseHost;
    URI* currentHost;
    std::function<void()> hostCallback;
};

// Turns 500 and 503 replies into retries decided by the client's callback.
class BadZephalRequestBroker : public Quarnel::HTTP::RequestBrokerFilter {
public:
    BadZephalRequestBroker(RequestBroker::ptr parent, ZephalClient::RetryCallback retryCallback,
                           std::atomic<uint64_t>* retryCount)
        : RequestBrokerFilter(std::move(parent)), retryCallback(std::move(retryCallback)), retryCount(retryCount) {}

    std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection,
                                           Quarnel::HTTP::BodyCallback bodyCallback) override {
        while (true) {
            std::shared_ptr<ClientRequest> exchange = parent()->request(request, forceNewConnection, bodyCallback);
            exchange->ensureResponse();
            const int status = exchange->response().statusLine.status;
            // A partial-object probe answering 500 returns at once and leaves the retry count as
            // it is.
            if (status == 500 && isPartialObjectProbe(request))
                return exchange;
            if (status != 500 && status != 503) {
                // Any status other than 500 or 503 ends the run of consecutive failures.
                retryCount->store(0);
                return exchange;
            }
            // fetch_add returns the old count, so the callback sees 1 on the first 500 or 503 and
            // 2 on the second; with no callback, or a false answer, this exchange is thrown.
            if (!retryCallback || !retryCallback(retryCount->fetch_add(1) + 1))
                QUARNEL_THROW(Quarnel::HTTP::InvalidResponseException(exchange));
            exchange->finish();
        }
    }

private:
    // A HEAD below "partialObjects" answers 500 for a part that is not there; that is an answer, not a fault.
    static bool isPartialObjectProbe(const Request& request) {
        const auto& segments = request.requestLine.uri.path.segments;
        // Only a HEAD whose path has at least three segments, the second being "partialObjects",
        // counts.
        return request.requestLine.method == "HEAD" && segments.size() > 2 && segments[1] == "partialObjects";
    }

    ZephalClient::RetryCallback retryCallback;
    // Points at the client's counter, which the retrying broker and the client's streams also read
    // and write.
    std::atomic<uint64_t>* retryCount;
};

}  // namespace

ZephalClient::ZephalClient(RequestBroker::ptr broker, const URI& uri, uint64_t containerId,
                           RetryCallback retryCallback, std::function<void()> hostCallback)
    : m_baseUri(uri), m_containerId(containerId), m_retryCallback(std::move(retryCallback)) {
    // User-info, path, query and fragment are cleared together with their defined flags, so every
    // request starts from scheme and authority alone.
    m_baseUri.authority.userinfo("");
    m_baseUri.authority.userinfoDefined = false;
    m_baseUri.path = URI::Path();
    m_baseUri.query("");
    m_baseUri.queryDefined = false;
    m_baseUri.fragment("");
    m_baseUri.fragmentDefined = false;
    m_currentHost = m_baseUri;

    m_hostFallbackBroker = std::make_shared<HostFallbackRequestBroker>(std::move(broker), &m_baseUri, &m_currentHost,
                                                                       std::move(hostCallback));
    m_requestBroker = m_hostFallbackBroker;
    if (m_retryCallback) {
        // The retrying broker wraps the 500/503 filter, and both are given m_retryCount so they
        // count the same run of failures.
        m_requestBroker = std::make_shared<BadZephalRequestBroker>(m_requestBroker, m_retryCallback, &m_retryCount);
        auto retrying = std::make_shared<Quarnel::HTTP::RetryRequestBroker>(m_requestBroker, m_retryCallback);
        retrying->sharedRetryCount = &m_retryCount;
        m_requestBroker = retrying;
    }
}

Quarnel::HTTP::Request ZephalClient::newRequest(const char* method) const {
    Request request;
    request.requestLine.method = method;
    // Only scheme and authority come from the current host; callers append the path and set the
    // query.
    request.requestLine.uri = m_currentHost;
    return request;
}

}  // namespace Corvath
