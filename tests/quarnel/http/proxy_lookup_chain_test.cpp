// Where requests really go when the broker chain asks the proxy lookup: the environment's no_proxy, the
// desktop's bypass list and a PAC script served by python's http.server each send one host through
// tinyproxy and another directly to nginx, as tinyproxy's own log shows.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>

#include "platform/winhttp_settings.h"
#include "quarnel/http/broker_factory.h"
#include "quarnel/http/client.h"
#include "quarnel/http/proxy_discovery.h"
#include "quarnel/iomanager.h"
#include "support/peer_process.h"
#include "support/proxy_peers.h"
#include "support/run_on_fiber.h"
#include "support/tls_peers.h"
#include "tests/quarnel/http/client_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

class ProxyLookupChain : public ::testing::Test {
protected:
    // The constructor replaces the settings sources with empty ones and keeps the previous ones in
    // m_saved for the destructor. It clears the detection cache so a result from an earlier test
    // cannot steer this one. The broker is built only after options.proxyForUri points at cache,
    // so every request it makes asks cache for the proxy.
    ProxyLookupChain() : m_saved(WinHttpSettings::replaceSources({})) {
        ProxyCache::resetDetectionResultCache();
        TestPeers::writeFile(nginx.root() + "/small.txt", "small file\n");
        options.ioManager = &io;
        // The lambda captures this and reads cache for each URI, so the broker must not outlive
        // the fixture. Sources set later by settings() are seen by the next request.
        options.proxyForUri = [this](const URI& uri) { return cache.proxyFromUserSettings(uri); };
        broker = createRequestBroker(options).first;
    }
    // Puts the saved sources back and clears the cache again, so later tests start as they would
    // without this one.
    ~ProxyLookupChain() override {
        WinHttpSettings::replaceSources(m_saved);
        ProxyCache::resetDetectionResultCache();
    }

    // Both sources are replaced together. The first answers an environment lookup by name from the
    // map and gives nullopt for any name not in it. The second always returns the fixed desktop
    // text. Both lambdas capture by value, so they stay valid after this call returns.
    void settings(std::map<std::string, std::string> environment, std::optional<std::string> desktop) {
        WinHttpSettings::replaceSources({[environment](const std::string& name) -> std::optional<std::string> {
                                             auto found = environment.find(name);
                                             if (found == environment.end()) return std::nullopt;
                                             return found->second;
                                         },
                                         [desktop] { return desktop; }});
    }

    // Fetches the file from nginx under the host name; true when tinyproxy carried the request.
    bool viaProxy(const std::string& host) {
        const std::string uri = "http://" + host + ":" + std::to_string(nginx.httpPort()) + "/small.txt";
        TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
            Request request;
            request.requestLine.uri = URI(uri);
            EXPECT_EQ(ClientTest::bodyOf(*broker->request(request), 4096), "small file\n") << uri;
        });
        // A proxy receives the absolute URI, so a matching GET line means tinyproxy carried the
        // request. The search covers the whole log, so a URI fetched earlier through the proxy
        // would still count.
        return proxy.log().find("GET " + uri) != std::string::npos;
    }

    TestPeers::NginxPeer nginx{TestPeers::NginxPeer::Options{}};
    TestPeers::TinyproxyPeer proxy;
    IOManager io{2};
    ProxyCache cache{"agent"};
    RequestBrokerOptions options;
    RequestBroker::ptr broker;

private:
    WinHttpSettings::Sources m_saved;
};

}  // namespace

TEST_F(ProxyLookupChain, NoProxyFromTheEnvironment) {
    settings({{"http_proxy", proxy.uri()}, {"no_proxy", "localhost"}}, std::nullopt);
    EXPECT_TRUE(viaProxy("127.0.0.1"));
    EXPECT_FALSE(viaProxy("localhost"));
}

TEST_F(ProxyLookupChain, BypassListFromTheDesktop) {
    settings({}, "org.gnome.system.proxy mode 'manual'\n"
                 "org.gnome.system.proxy ignore-hosts ['127.0.0.0/8', 'bad;entry']\n"
                 "org.gnome.system.proxy.http host '127.0.0.1'\n"
                 "org.gnome.system.proxy.http port " + std::to_string(proxy.port()) + "\n");
    EXPECT_FALSE(viaProxy("127.0.0.1"));
    EXPECT_TRUE(viaProxy("localhost"));
}

TEST_F(ProxyLookupChain, PacScriptFromAWebServer) {
    TestPeers::TempDir dir;
    TestPeers::writeFile(dir.file("proxy.pac"), "function FindProxyForURL(url, host) {\n"
                                                "  if (isPlainHostName(host)) return 'PROXY 127.0.0.1:" +
                                                    std::to_string(proxy.port()) + "';\n"
                                                "  return 'DIRECT';\n}\n");
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(),
                                   std::to_string(port)});
    // The script server must be listening before the settings point at it, or fetching the PAC
    // would race the server's start.
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));
    settings({}, "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url 'http://127.0.0.1:" +
                     std::to_string(port) + "/proxy.pac'\n");
    EXPECT_TRUE(viaProxy("localhost"));
    EXPECT_FALSE(viaProxy("127.0.0.1"));
}
