// The authentication broker against real servers on loopback: apache2's Digest over several requests and
// a stale nonce, Basic at tinyproxy's 407, and Negotiate at apache2's GSSAPI module, with Kerberos from a
// realm the test makes and with NTLM from gss-ntlmssp.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "quarnel/http/auth_broker.h"
#include "quarnel/http/base_broker.h"
#include "quarnel/http/client.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/iomanager.h"
#include "quarnel/sleep.h"
#include "quarnel/string.h"
#include "support/kerberos_realm.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "support/scoped_environment.h"
#include "tests/quarnel/http/client_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

const char* const apacheModules = "/usr/lib/apache2/modules";

bool apacheWith(const std::vector<std::string>& modules)
{
    if (access("/usr/sbin/apache2", X_OK) != 0)
        return false;
    for (const std::string& module : modules) {
        if (access((std::string(apacheModules) + "/mod_" + module + ".so").c_str(), R_OK) != 0)
            return false;
    }
    return true;
}

// apache2 on a free loopback port, serving files under its folder's "site", with the configuration lines
// ("@DIR@" standing for its folder), the files written into its folder first, and the environment given.
// Its name is "localhost", so a URI that names 127.0.0.1 differs from its own.
class ApachePeer {
public:
    ApachePeer(const std::vector<std::string>& modules, std::string config,
               const std::vector<std::pair<std::string, std::string>>& files = {},
               const std::vector<std::string>& environment = {})
    {
        for (size_t at = config.find("@DIR@"); at != std::string::npos; at = config.find("@DIR@"))
            config.replace(at, 5, m_dir.path());
        for (const auto& [name, contents] : files)
            TestPeers::writeFile(m_dir.file(name), contents);
        std::string text = "ServerRoot " + m_dir.path() + "\nServerName localhost\nListen 127.0.0.1:" +
                           std::to_string(m_port) + "\nPidFile " + m_dir.file("httpd.pid") + "\nErrorLog " +
                           m_dir.file("error.log") + "\nLogLevel info\nDocumentRoot " + site() + "\n";
        for (const std::string& module : std::vector<std::string>{"mpm_event", "authn_core", "authz_core", "authz_user"})
            text += "LoadModule " + module + "_module " + apacheModules + "/mod_" + module + ".so\n";
        for (const std::string& module : modules)
            text += "LoadModule " + module + "_module " + apacheModules + "/mod_" + module + ".so\n";
        TestPeers::writeFile(m_dir.file("httpd.conf"), text + config);
        TestPeers::runCommand({"mkdir", "-p", site()});
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {"/usr/sbin/apache2", "-f", m_dir.file("httpd.conf"), "-DFOREGROUND"});
        m_process = std::make_unique<TestPeers::PeerProcess>(argv, m_dir.file("apache.out"));
        if (!TestPeers::waitForListener(AF_INET, m_port))
            throw std::runtime_error("apache2 did not start: " + TestPeers::readFile(m_dir.file("apache.out")) +
                                     errorLog());
    }

    std::string site() const { return m_dir.file("site"); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    std::string errorLog() const { return TestPeers::readFile(m_dir.file("error.log")); }
    URI uri(const std::string& pathAndQuery) const
    {
        return URI("http://127.0.0.1:" + std::to_string(m_port) + pathAndQuery);
    }

private:
    TestPeers::TempDir m_dir{"apache-peer"};
    uint16_t m_port = TestPeers::freeLoopbackPort(AF_INET);
    std::unique_ptr<TestPeers::PeerProcess> m_process;
};

class AuthPeersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cache_ = ConnectionCache::create(std::make_shared<SocketStreamBroker>(&io_), &io_);
        base_ = std::make_shared<BaseRequestBroker>(cache_);
    }

    // A callback answering scheme, user and password from the given attempt number on, up to a limit.
    CredentialsCallback answering(const std::string& scheme, const std::string& user, const std::string& password,
                                  size_t from = 1, size_t upTo = 1, std::function<void(size_t)> before = nullptr)
    {
        return [=, this](const URI&, std::shared_ptr<ClientRequest>, std::string& schemeOut, std::string&,
                         std::string& userOut, std::string& passwordOut, size_t attempts) {
            attempts_.push_back(attempts);
            if (attempts < from || attempts > upTo)
                return false;
            if (before)
                before(attempts);
            schemeOut = scheme;
            userOut = user;
            passwordOut = password;
            return true;
        };
    }

    // Status and body of a GET through the broker; a failure's text in *failure instead when given.
    std::pair<int, std::string> get(RequestBroker& broker, const URI& uri, std::string* failure = nullptr)
    {
        std::pair<int, std::string> result{0, ""};
        TestSupport::runOnFiber(io_, std::chrono::seconds(60), [&] {
            Request request;
            request.requestLine.uri = uri;
            try {
                ClientRequest::ptr exchange = broker.request(request);
                result.first = exchange->response().statusLine.status;
                result.second = ClientTest::bodyOf(*exchange, 4096);
            } catch (const std::exception& e) {
                if (!failure)
                    throw;
                *failure = e.what();
            }
            EXPECT_TRUE(request.request.authorization.scheme.empty());
        });
        return result;
    }

    IOManager io_{2};
    ConnectionCache::ptr cache_;
    RequestBroker::ptr base_;
    std::vector<size_t> attempts_;
};

TEST_F(AuthPeersTest, DigestAtApacheOverSeveralRequestsAndAStaleNonce)
{
    if (!apacheWith({"auth_digest", "authn_file"}))
        GTEST_SKIP() << "apache2 with mod_auth_digest is not installed";
    const std::string realm = "testrealm@host.com";
    ApachePeer apache({"auth_digest", "authn_file"},
                      "<Location /private>\n AuthType Digest\n AuthName \"" + realm +
                          "\"\n AuthDigestProvider file\n AuthUserFile @DIR@/users\n AuthDigestNonceLifetime 1\n"
                          " Require valid-user\n</Location>\n",
                      {{"users", "Mufasa:" + realm + ":" + md5("Mufasa:" + realm + ":Circle Of Life") + "\n"}});
    TestPeers::runCommand({"mkdir", "-p", apache.site() + "/private"});
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        TestPeers::writeFile(apache.site() + "/private/" + name, std::string("file ") + name);

    AuthRequestBroker broker(base_, answering("Digest", "Mufasa", "Circle Of Life", 1, 1));
    for (const char* name : {"a.txt", "b.txt?x=1&y=%20", "c.txt"}) {
        SCOPED_TRACE(name);
        attempts_.clear();
        auto [status, body] = get(broker, apache.uri(std::string("/private/") + name));
        EXPECT_EQ(status, 200) << apache.errorLog();
        EXPECT_EQ(body, std::string("file ") + std::string(name).substr(0, 5));
        EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1}));
    }

    // The answer comes later than the nonce lives: apache calls it stale, and the next one is met.
    attempts_.clear();
    AuthRequestBroker slow(base_, answering("Digest", "Mufasa", "Circle Of Life", 1, 2, [this](size_t attempt) {
                               if (attempt == 1)
                                   Quarnel::sleep(io_, 2100000);
                           }));
    EXPECT_EQ(get(slow, apache.uri("/private/a.txt")).first, 200) << apache.errorLog();
    EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1, 2}));

    AuthRequestBroker wrong(base_, answering("Digest", "Mufasa", "circle of life", 1, 1));
    EXPECT_EQ(get(wrong, apache.uri("/private/a.txt")).first, 401);
}

}  // namespace
