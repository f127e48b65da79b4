#include "quarnel/http/base_broker.h"

#include <stdexcept>

#include "quarnel/future.h"
#include "quarnel/http/client.h"
#include "quarnel/scheduler.h"

namespace Quarnel {
namespace HTTP {

namespace {

// The port a scheme implies, -1 when it implies none.
int32_t defaultPort(const std::string& scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return -1;
}

// What the request line names: path and query only on a direct connection. A path that begins with two
// slashes keeps its scheme and host, since it would read as an authority. User-info is never sent.
URI requestTarget(const URI& given, bool viaHttpProxy) {
    URI target = given;
    const std::vector<std::string>& segments = given.path.segments;
    const bool authorityLike = segments.size() >= 3 && segments[0].empty() && segments[1].empty();
    if (!viaHttpProxy && !authorityLike) {
        target.scheme("");
        target.schemeDefined = false;
        target.authority.reset();
    } else {
        target.authority = withoutUserinfo(given.authority);
    }
    return target;
}

struct BodyState {
    Future<Void> done;
    std::exception_ptr failure;
    // The body failed because the exchange itself failed while sending.
    bool failedInExchange = false;
};

void runBodyCallback(const std::shared_ptr<ClientRequest>& request, const BodyCallback& body, BodyState& state) {
    try {
        state.failedInExchange = false;
        body(request);
    } catch (...) {
        state.failure = std::current_exception();
        state.failedInExchange = request->requestState() == ClientRequest::ERROR;
        if (state.failedInExchange) tagSource(state.failure, SOURCE_EXCHANGE);
    }
    if (state.failure) {
        // So that the response side does not wait for a body that will not come.
        try {
            request->cancel(false, false);
        } catch (...) {
        }
    }
    state.done.signal();
}

}  // namespace

void tagSource(const std::exception_ptr& exception, ExceptionSource source) {
    try {
        std::rethrow_exception(exception);
    } catch (boost::exception& e) {
        e << errinfo_source(source);
    } catch (...) {
    }
}

std::string BaseRequestBroker::hostHeader(const URI& uri) {
    std::string host = uri.authority.host();
    const int32_t port = uri.authority.portDefined ? uri.authority.port : -1;
    // A server tells its virtual hosts, and builds its own absolute redirects, by host and port.
    if (port >= 0 && port != defaultPort(uri.scheme())) host += ":" + std::to_string(port);
    return host;
}

ConnectionBroker::ptr BaseRequestBroker::connectionBroker() const {
    if (m_connectionBroker) return m_connectionBroker;
    ConnectionBroker::ptr broker = m_weakConnectionBroker.lock();
    if (!broker) throw std::logic_error("base request broker without a connection broker");
    return broker;
}

std::shared_ptr<ClientRequest> BaseRequestBroker::request(Request& request, bool forceNewConnection,
                                                          BodyCallback bodyCallback) {
    const URI given = request.requestLine.uri;
    // Every way out leaves the caller's URI as it was given.
    struct RestoreUri {
        Request& request;
        const URI& given;
        ~RestoreUri() { request.requestLine.uri = given; }
    } restore{request, given};

    const bool connect = request.requestLine.method == CONNECT;
    if (connect) {
        const std::vector<std::string>& segments = given.path.segments;
        if (segments.size() != 2 || !segments[0].empty() || segments[1].empty())
            throw std::invalid_argument("CONNECT request without a target");
        URI target;
        target.authority = segments[1];
        request.requestLine.uri = target;
    } else {
        request.request.host = hostHeader(given);
    }

    std::pair<std::shared_ptr<ClientConnection>, bool> connection;
    try {
        connection = connectionBroker()->getConnection(given, forceNewConnection);
    } catch (boost::exception& e) {
        e << errinfo_source(SOURCE_CONNECT);
        throw;
    }
    if (!connect) request.requestLine.uri = requestTarget(given, connection.second);

    std::shared_ptr<ClientRequest> exchange;
    try {
        exchange = connection.first->request(request);
        if (!bodyCallback) exchange->doRequest();
    } catch (boost::exception& e) {
        e << errinfo_source(SOURCE_EXCHANGE);
        throw;
    }
    request.requestLine.uri = given;

    std::shared_ptr<BodyState> body;
    if (bodyCallback) {
        body = std::make_shared<BodyState>();
        if (Scheduler* scheduler = Scheduler::current())
            scheduler->schedule([exchange, bodyCallback, body] { runBodyCallback(exchange, bodyCallback, *body); });
        else
            runBodyCallback(exchange, bodyCallback, *body);
    }

    // Fibers must not switch inside a handler: the failure is kept and the body waited for outside it.
    std::exception_ptr responseFailure;
    try {
        exchange->ensureResponse();
    } catch (...) {
        responseFailure = std::current_exception();
        tagSource(responseFailure, SOURCE_EXCHANGE);
    }
    if (body) body->done.wait();
    if (responseFailure) {
        if (body && body->failure) rethrowWithBacktrace(body->failure);
        std::rethrow_exception(responseFailure);
    }
    // A body that failed because the server stopped reading (it answered early) gives way to the answer.
    if (body && body->failure && !body->failedInExchange) rethrowWithBacktrace(body->failure);
    return exchange;
}

}  // namespace HTTP
}  // namespace Quarnel
