// The service broker stacks against a python HTTPS peer that records each request's TLS server name and
// User-Agent: trust through the language module's certificate authority, the registry's verification
// switches and their warnings, redirects left to the caller, and the proxy wiring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/ServiceConnections.h"
#include "kivrel/restore/lib/SocketClient.h"
#include "platform/registry.h"
#include "quarnel/http/client.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/ssl.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/resource_module.h"
#include "support/run_on_fiber.h"
#include "support/scoped_environment.h"
#include "support/test_ca.h"
#include "tests/quarnel/http/client_helpers.h"

namespace {

// Each test builds a language module whose certificate bundle is the test CA, so SocketClient
// trusts that CA and rejects the other one startServer can use.
class ServiceConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("LANG", "C");
        // Proxy variables are cleared so connections go straight to the loopback server; only the
        // proxy test sets one again.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "NO_PROXY"})
            env_.unset(name);
        ASSERT_EQ(TestPeers::runShell(dir_.path(), "mkdir -p ja && cp '" + ca_.certPath() + "' ja/ca.pem"), 0);
        // The CA file copied into ja/ becomes the CACERTS resource, and string 186 gives the name
        // the registry switches are kept under.
        ASSERT_FALSE(TestPeers::buildResourceModule(
                         dir_.file("ja"), "CACERTS X509 \"ca.pem\"\nSTRINGTABLE\nBEGIN\n 186 \"Ulvo Oxbrae\"\nEND\n")
                         .empty());
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(dir_.path()));
        // initialize reads the X509 resource from the module just loaded, which is why it follows
        // createInstance.
        ASSERT_TRUE(tls_.initialize(L"X509"));
    }
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    // A recording server presenting a certificate of the CA (or of another, untrusted one) for the names.
    uint16_t startServer(const TestPeers::CertificateRequest& names, bool trusted = true) {
        // Being static, the untrusted authority is made once and shared by every test that asks
        // for it.
        static TestPeers::TestCertificateAuthority other("Untrusted Test CA");
        const TestPeers::IssuedCertificate cert = (trusted ? ca_ : other).issue("server", names);
        const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
        // The peer writes one tab-separated line per request to the record file: TLS server name,
        // path and User-Agent, with - when no server name was sent.
        server_ = std::make_unique<TestPeers::PeerProcess>(std::vector<std::string>{
            "python3", std::string(ULVO_SOURCE_DIR) + "/tests/kivrel/restore/lib/tls_record_server.py",
            std::to_string(port), cert.certPath, cert.keyPath, dir_.file("record")});
        // Waiting for the listener keeps the first request from racing the python start-up.
        EXPECT_TRUE(TestPeers::waitForListener(AF_INET, port));
        return port;
    }

    void setSwitch(const wchar_t* name, DWORD value) {
        HKEY product = Ulvo::RegistryStore::openProductKey();
        ASSERT_NE(product, nullptr);
        ASSERT_EQ(RegSetValueExW(product, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
                  ERROR_SUCCESS);
        RegCloseKey(product);
    }

    // The status of a GET of the URL through a new service stack; the body must be "fine" for a 200.
    int get(const std::string& url) {
        // A connection or verification failure leaves get as an exception from runOnFiber, which
        // the tests check with EXPECT_THROW.
        int status = 0;
        TestSupport::runOnFiber(io_, std::chrono::seconds(60), [&] {
            // The pair holds the broker requests go through and a second object whose
            // abortConnections closes its connections.
            auto stack = Ulvo::createServiceBrokers(&io_, "1.2.3", nullptr, tls_.context());
            Quarnel::HTTP::Request request;
            request.requestLine.uri = Quarnel::URI(url);
            Quarnel::HTTP::ClientRequest::ptr exchange = stack.first->request(request);
            status = exchange->response().statusLine.status;
            const std::string body = ClientTest::bodyOf(*exchange, 4096);
            if (status == 200) {
                EXPECT_EQ(body, "fine");
            }
            // Aborting after each request makes the next get open a new connection, which is why
            // two gets give two warnings in the next test.
            stack.second->abortConnections();
        });
        return status;
    }

    std::string record() { return TestPeers::readFile(dir_.file("record")); }

    TestPeers::TempDir dir_{"service-connections-test"};
    TestSupport::ScopedEnvironment env_;
    TestPeers::TestCertificateAuthority ca_;
    SocketClient tls_;
    Quarnel::IOManager io_{1};
    std::unique_ptr<TestPeers::PeerProcess> server_;
};

TEST_F(ServiceConnectionsTest, TrustedServiceWithNameUserAgentAndNoRedirect) {
    const uint16_t port = startServer(TestPeers::loopbackServerRequest());
    TestSupport::CapturedLog log("restore:serviceconnections");
    const std::string base = "https://localhost:" + std::to_string(port);
    EXPECT_EQ(get(base + "/file"), 200);
    // The stack leaves redirects to the storage client's own broker.
    EXPECT_EQ(get(base + "/moved"), 302);
    // Both requests carry the server name localhost, and the User-Agent carries the version given
    // to createServiceBrokers.
    EXPECT_EQ(record(), "localhost\t/file\tulsync_windows_client/1.2.3\n"
                        "localhost\t/moved\tulsync_windows_client/1.2.3\n");
    // With verification on, nothing at all is logged.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServiceConnectionsTest, UntrustedCertificateOnlyWithTheSwitchOffAndWarned) {
    const uint16_t port = startServer(TestPeers::loopbackServerRequest(), false);
    const std::string url = "https://localhost:" + std::to_string(port) + "/file";
    EXPECT_THROW(get(url), Quarnel::CertificateVerificationException);
    setSwitch(L"ssl.verifypeercertificate", 0);
    TestSupport::CapturedLog log("restore:serviceconnections");
    EXPECT_EQ(get(url), 200);
    EXPECT_EQ(get(url), 200);
    // One warning per connection, naming the switch.
    EXPECT_EQ(log.count(Quarnel::WARN, "Connection to localhost without TLS certificate verification: the "
                                       "registry value \"ssl.verifypeercertificate\" is 0"),
              2u);
    // Exactly two lines: nothing is logged besides the two warnings.
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(ServiceConnectionsTest, OtherHostNameOnlyWithTheSwitchOffWithoutServerName) {
    TestPeers::CertificateRequest names;
    names.commonName = "other.test";
    names.dnsNames = {"other.test"};
    const uint16_t port = startServer(names);
    const std::string url = "https://localhost:" + std::to_string(port) + "/file";
    // This attempt fails the host-name check in the handshake, before any request, so it adds no
    // line to the record.
    EXPECT_THROW(get(url), Quarnel::CertificateVerificationException);
    setSwitch(L"ssl.verifyhostname", 0);
    TestSupport::CapturedLog log("restore:serviceconnections");
    EXPECT_EQ(get(url), 200);
    // The first attempt sent the name; the one with the check off sent none.
    EXPECT_EQ(record(), "-\t/file\tulsync_windows_client/1.2.3\n");
    EXPECT_TRUE(log.contains(Quarnel::WARN, "Connection to localhost without TLS host-name verification: the "
                                            "registry value \"ssl.verifyhostname\" is 0"));
}

// addProxySupport fills the given options: proxyBroker becomes the first member of the returned
// pair, proxyForUri is set, and the existing retryCallback stays set.
TEST_F(ServiceConnectionsTest, ProxySupportWithoutRetries) {
    env_.set("https_proxy", "http://proxy.test:3128");
    Quarnel::HTTP::RequestBrokerOptions options;
    options.ioManager = &io_;
    size_t asked = 0;
    options.retryCallback = [&](size_t) { return ++asked < 3; };
    auto proxyStack = Ulvo::addProxySupport(options);
    EXPECT_EQ(options.proxyBroker, proxyStack.first);
    ASSERT_TRUE(options.proxyForUri);
    EXPECT_TRUE(options.retryCallback);
    std::vector<Quarnel::URI> proxies;
    TestSupport::runOnFiber(io_, std::chrono::seconds(60),
                            [&] { proxies = options.proxyForUri(Quarnel::URI("https://storage.test/x")); });
    ASSERT_EQ(proxies.size(), 1u);
    // The https URL picks up the https_proxy setting, giving exactly one proxy, proxy.test.
    EXPECT_EQ(proxies[0].authority.host(), "proxy.test");
}

}  // namespace
