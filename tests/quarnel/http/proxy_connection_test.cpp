// Connections through proxies on loopback: tinyproxy as a forward proxy for http targets and as the
// CONNECT tunnel of every https target (whatever scheme its URI names), a CONNECT to a refused port, dante
// for SOCKS5; and TLS verification that is on unless the options switch it off. Where requests went is
// read from the proxies' own logs.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "quarnel/http/broker_factory.h"
#include "quarnel/http/client.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/ssl.h"
#include "support/peer_process.h"
#include "support/proxy_peers.h"
#include "support/run_on_fiber.h"
#include "support/test_ca.h"
#include "support/tls_peers.h"
#include "tests/quarnel/http/client_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// tinyproxy in the foreground on a free loopback port; its log says what it was asked for.
class TinyproxyPeer {
public:
    TinyproxyPeer() : m_port(TestPeers::freeLoopbackPort(AF_INET)) {
        TestPeers::writeFile(m_dir.file("tinyproxy.conf"), "Port " + std::to_string(m_port) +
                                                               "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                                               m_dir.file("tinyproxy.log") +
                                                               "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n");
        m_process = std::make_unique<TestPeers::PeerProcess>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", m_dir.file("tinyproxy.conf")}, m_dir.file("stderr.log"));
        EXPECT_TRUE(TestPeers::waitForListener(AF_INET, m_port));
    }
    std::string uri(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(m_port); }
    std::string log() const { return TestPeers::readFile(m_dir.file("tinyproxy.log")); }

private:
    TestPeers::TempDir m_dir;
    uint16_t m_port;
    std::unique_ptr<TestPeers::PeerProcess> m_process;
};

struct Certificates {
    TestPeers::TestCertificateAuthority ca;
    TestPeers::IssuedCertificate server = ca.issue("server", TestPeers::loopbackServerRequest());
};

Certificates& certificates() {
    static Certificates c;
    return c;
}

TestPeers::NginxPeer::Options nginxOptions() {
    TestPeers::NginxPeer::Options options;
    options.ipv6 = false;
    options.certPath = certificates().server.certPath;
    options.keyPath = certificates().server.keyPath;
    return options;
}

class ProxyConnection : public ::testing::Test {
protected:
    ProxyConnection() : context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
        SSL_CTX_load_verify_locations(context.get(), certificates().ca.certPath().c_str(), nullptr);
        TestPeers::writeFile(nginx.root() + "/small.txt", "small file\n");
        options.ioManager = &io;
        options.tlsContext = context.get();
    }

    std::string get(const std::string& uri, const std::vector<std::string>& proxies) {
        options.proxyForUri = [proxies](const URI&) { return std::vector<URI>(proxies.begin(), proxies.end()); };
        RequestBroker::ptr broker = createRequestBroker(options).first;
        std::string body;
        TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
            Request request;
            request.requestLine.uri = URI(uri);
            body = ClientTest::bodyOf(*broker->request(request), 4096);
        });
        return body;
    }

    std::string http(const std::string& path) { return "http://127.0.0.1:" + std::to_string(nginx.httpPort()) + path; }
    std::string https(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(nginx.httpsPort()) + path;
    }

    TestPeers::NginxPeer nginx{nginxOptions()};
    TinyproxyPeer proxy;
    std::shared_ptr<SSL_CTX> context;
    IOManager io{2};
    RequestBrokerOptions options;
};

}  // namespace

TEST_F(ProxyConnection, AnHttpTargetGoesThroughTheForwardProxy) {
    EXPECT_EQ(get(http("/small.txt"), {proxy.uri("http")}), "small file\n");
    EXPECT_NE(proxy.log().find("Request (file descriptor"), std::string::npos);
    EXPECT_NE(proxy.log().find("GET " + http("/small.txt")), std::string::npos) << proxy.log();
}

TEST_F(ProxyConnection, AnHttpsTargetIsAlwaysTunnelled) {
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(get(https("/small.txt"), {proxy.uri(scheme)}), "small file\n");
    }
    const std::string log = proxy.log();
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(nginx.httpsPort());
    size_t tunnels = 0;
    for (size_t at = log.find(connect); at != std::string::npos; at = log.find(connect, at + 1)) ++tunnels;
    EXPECT_EQ(tunnels, 2u) << log;
    EXPECT_EQ(log.find("GET https:"), std::string::npos) << log;
}

TEST_F(ProxyConnection, ARefusedTargetPortFailsTheTunnel) {
    const std::string refused = "https://127.0.0.1:" + std::to_string(TestPeers::freeLoopbackPort(AF_INET)) + "/";
    try {
        get(refused, {proxy.uri("https")});
        FAIL() << "no exception";
    } catch (const InvalidResponseException& e) {
        EXPECT_STREQ(e.what(), "Proxy connection failed");
        ASSERT_TRUE(e.request());
        EXPECT_NE(e.request()->response().statusLine.status, 200);
    }
}

TEST_F(ProxyConnection, TheNextProxyIsTriedWhenOneRefuses) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(TestPeers::freeLoopbackPort(AF_INET));
    EXPECT_EQ(get(http("/small.txt"), {dead, proxy.uri("http")}), "small file\n");
    EXPECT_THROW(get(http("/small.txt"), {dead}), ConnectionRefusedException);
}

TEST_F(ProxyConnection, SocksProxiesCarryHttpAndHttpsTargets) {
    TestPeers::DantePeer dante;
    EXPECT_EQ(get(http("/small.txt"), {dante.uri()}), "small file\n");
    EXPECT_EQ(get(https("/small.txt"), {dante.uri()}), "small file\n");
    EXPECT_NE(dante.log().find(std::to_string(nginx.httpsPort())), std::string::npos) << dante.log();
}

TEST_F(ProxyConnection, PeerVerificationIsOnUnlessSwitchedOff) {
    options.tlsContext = nullptr;  // the system's store does not know the test authority
    EXPECT_THROW(get(https("/small.txt"), {}), CertificateVerificationException);
    options.verifyPeerCertificate = false;
    options.verifyHostName = false;
    EXPECT_EQ(get(https("/small.txt"), {}), "small file\n");
}
