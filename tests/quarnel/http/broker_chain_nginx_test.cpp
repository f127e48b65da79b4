// The broker chain from the factory against nginx on loopback: redirects, credentials that stay at their
// origin, the Host header, connection reuse, and retries against a peer that keeps closing connections.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "quarnel/http/broker_factory.h"
#include "quarnel/http/client.h"
#include "quarnel/http/redirect_broker.h"
#include "quarnel/iomanager.h"
#include "quarnel/parallel.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "support/tls_peers.h"
#include "tests/quarnel/http/client_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// absolute_redirect off lets nginx send relative Location values as written. /host, /auth and
// /conn echo the Host header, the Authorization header and nginx's connection serial number; /away
// redirects to the port given in its query.
TestPeers::NginxPeer::Options nginxOptions() {
    TestPeers::NginxPeer::Options options;
    options.ipv6 = false;
    options.extraServerConfig =
        "absolute_redirect off;\n"
        "location = /host { return 200 \"$http_host\"; }\n"
        "location = /auth { return 200 \"$http_authorization\"; }\n"
        "location = /conn { return 200 \"$connection\"; }\n"
        "location = /rel { return 302 small.txt; }\n"
        "location = /abs { return 301 http://127.0.0.1:$server_port/small.txt; }\n"
        "location = /temp { return 307 /abs; }\n"
        "location = /loop1 { return 302 /loop2; }\n"
        "location = /loop2 { return 302 /loop1; }\n"
        "location = /same { return 302 /auth; }\n"
        "location = /away { return 302 http://127.0.0.1:$arg_port/auth; }\n"
        "location = /see { return 303 /small.txt; }\n";
    return options;
}

class BrokerChainNginx : public ::testing::Test {
protected:
    void SetUp() override {
        TestPeers::writeFile(nginx.root() + "/small.txt", "small file\n");
        options.ioManager = &io;
        // The chain and its cache come from the factory with the fixture's IOManager; a test that
        // changes options must build them again.
        std::tie(broker, cache) = createRequestBroker(options);
    }

    // A port of 0 means the fixture's own nginx.
    URI uri(const std::string& pathAndQuery, uint16_t port = 0) {
        return URI("http://127.0.0.1:" + std::to_string(port ? port : nginx.httpPort()) + pathAndQuery);
    }

    // The body of a GET through the chain; the caller's record comes back in *record.
    std::string get(const URI& target, Request* record = nullptr, int* status = nullptr) {
        std::string body;
        TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
            Request request;
            if (record) request = *record;
            request.requestLine.uri = target;
            ClientRequest::ptr exchange = broker->request(request);
            if (status) *status = exchange->response().statusLine.status;
            body = ClientTest::bodyOf(*exchange, 4096);
            if (record) *record = request;
        });
        return body;
    }

    TestPeers::NginxPeer nginx{nginxOptions()};
    IOManager io{2};
    RequestBrokerOptions options;
    RequestBroker::ptr broker;
    ConnectionCache::ptr cache;
};

Request withBasic() {
    Request request;
    request.request.authorization.scheme = "Basic";
    request.request.authorization.param = "dXNlcjpzZWNyZXQ=";
    return request;
}

}  // namespace

TEST_F(BrokerChainNginx, FollowsRedirectsAndKeepsOnlyPermanentTargets) {
    struct Case {
        const char* path;
        int status;
        std::string body;
        std::string recordPath;  // the caller's record afterwards
    };
    const Case cases[] = {
        {"/rel", 200, "small file\n", "/rel"},         // relative Location, resolved against the hop
        {"/abs", 200, "small file\n", "/small.txt"},   // 301: the record keeps the new target
        {"/temp", 200, "small file\n", "/small.txt"},  // 307 to a 301: the 301's target is kept
        {"/see", 303, "", "/see"},                     // 303 goes back to the caller as it came
    };
    // The body is checked only when a case gives one; for the 303 only the status and the record
    // are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Request record;
        int status = 0;
        const std::string body = get(uri(c.path), &record, &status);
        if (!c.body.empty()) EXPECT_EQ(body, c.body);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(record.requestLine.uri.toString(), uri(c.recordPath).toString());
    }
}

// /loop1 and /loop2 redirect to each other; the exception must carry the URI the loop started
// from.
TEST_F(BrokerChainNginx, ALoopEndsWithTheStartingUri) {
    try {
        get(uri("/loop1"));
        FAIL() << "no exception";
    } catch (const CircularRedirectException& e) {
        EXPECT_EQ(e.uri.toString(), uri("/loop1").toString());
    }
}

TEST_F(BrokerChainNginx, CredentialsStayWithTheirOrigin) {
    TestPeers::NginxPeer other(nginxOptions());
    Request record = withBasic();
    // /same redirects within one origin, so /auth echoes the credentials back.
    EXPECT_EQ(get(uri("/same"), &record), "Basic dXNlcjpzZWNyZXQ=");
    // Another port is another origin: the redirect goes there without the header.
    record = withBasic();
    EXPECT_EQ(get(uri("/away?port=" + std::to_string(other.httpPort())), &record), "");
    // The caller's own record still holds its credentials.
    EXPECT_EQ(record.request.authorization.scheme, "Basic");
}

TEST_F(BrokerChainNginx, HostNamesTheNonDefaultPort) {
    EXPECT_EQ(get(uri("/host")), "127.0.0.1:" + std::to_string(nginx.httpPort()));
}

// Equal connection numbers mean the same TCP connection: the repeat request and all six parallel
// requests expect the first request's number.
TEST_F(BrokerChainNginx, RequestsShareTheCachedConnection) {
    const std::string first = get(uri("/conn"));
    EXPECT_EQ(get(uri("/conn")), first);
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        std::vector<std::function<void()>> work;
        for (int i = 0; i < 6; ++i)
            work.push_back([&] {
                Request request;
                request.requestLine.uri = uri("/conn");
                EXPECT_EQ(ClientTest::bodyOf(*broker->request(request), 4096), first);
            });
        runInParallel(work);
    });
    // After the cache aborts its connections, a new request throws OperationAbortedException.
    cache->abortConnections();
    EXPECT_THROW(get(uri("/conn")), OperationAbortedException);
}

// A peer that accepts every connection and closes it at once: every attempt fails, every retry counts.
TEST_F(BrokerChainNginx, RetriesCountUpAndEnd) {
    // Binds loopback port 0 so the kernel picks a free port, which getsockname reads back.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Closes each accepted connection at once; accept fails and the loop ends after shutdown and
    // close at the end of the test.
    std::thread closer([listener] {
        for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) ::close(fd);
    });

    std::vector<size_t> asked;
    // Records each retry number and allows retries while n < 3, so the third ask refuses and the
    // request throws, giving {1, 2, 3}.
    options.retryCallback = [&](size_t n) {
        asked.push_back(n);
        return n < 3;
    };
    // Rebuilt because retryCallback was set after SetUp had already built the chain.
    std::tie(broker, cache) = createRequestBroker(options);
    EXPECT_ANY_THROW(get(uri("/", ntohs(address.sin_port))));
    EXPECT_EQ(asked, (std::vector<size_t>{1, 2, 3}));

    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    closer.join();
}
