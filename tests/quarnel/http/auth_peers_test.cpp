// The authentication broker against real servers on loopback: apache2's Digest over several requests and
// a stale nonce, Basic at tinyproxy's 407, and Negotiate at apache2's GSSAPI module, with Kerberos from a
// realm the test makes and with NTLM from gss-ntlmssp.

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
#include <openssl/ssl.h>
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
#include "support/test_ca.h"
#include "support/tls_peers.h"
#include "tests/quarnel/http/client_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

const char* const apacheModules = "/usr/lib/apache2/modules";

// True only when the apache2 binary is executable and every listed module file is readable under
// apacheModules; for example "auth_digest" is looked up as mod_auth_digest.so there. An empty list
// checks just the binary, as BasicAtTinyproxy does.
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
    // Writes the given files, the configuration and the site folder before starting apache2, then
    // waits for its port; if nothing listens, it throws runtime_error carrying apache2's own
    // output and its error log.
    ApachePeer(const std::vector<std::string>& modules, std::string config,
               const std::vector<std::pair<std::string, std::string>>& files = {},
               std::vector<std::string> environment = {})
    {
        // Replaces every "@DIR@" with the folder path, searching again from the start after each
        // replacement; 5 is the length of "@DIR@".
        auto place = [this](std::string& text) {
            for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@"))
                text.replace(at, 5, m_dir.path());
        };
        // Only the configuration and the environment entries get "@DIR@" expanded; the contents of
        // the files below are written as given.
        place(config);
        for (std::string& text : environment)
            place(text);
        for (const auto& [name, contents] : files)
            TestPeers::writeFile(m_dir.file(name), contents);
        // The fixed preamble comes first, so the caller's configuration is appended after
        // ServerRoot, Listen, the logs and DocumentRoot are set.
        std::string text = "ServerRoot " + m_dir.path() + "\nServerName localhost\nListen 127.0.0.1:" +
                           std::to_string(m_port) + "\nPidFile " + m_dir.file("httpd.pid") + "\nErrorLog " +
                           m_dir.file("error.log") + "\nLogLevel info\nDocumentRoot " + site() + "\n";
        // These four modules are always loaded, ahead of the caller's, so "Require valid-user" in
        // any caller's Location block has its providers.
        for (const std::string& module : std::vector<std::string>{"mpm_event", "authn_core", "authz_core", "authz_user"})
            text += "LoadModule " + module + "_module " + apacheModules + "/mod_" + module + ".so\n";
        for (const std::string& module : modules)
            text += "LoadModule " + module + "_module " + apacheModules + "/mod_" + module + ".so\n";
        TestPeers::writeFile(m_dir.file("httpd.conf"), text + config);
        // The site folder is made before apache2 starts, so DocumentRoot names a folder that
        // exists.
        TestPeers::runCommand({"mkdir", "-p", site()});
        // The process runs through env, so the NAME=value entries reach apache2 alone and leave
        // the test's own environment untouched.
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {"/usr/sbin/apache2", "-f", m_dir.file("httpd.conf"), "-DFOREGROUND"});
        m_process = std::make_unique<TestPeers::PeerProcess>(argv, m_dir.file("apache.out"));
        // A peer that never listens fails here at construction instead of leaving a test to time
        // out on its requests.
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
    // Members are built in declaration order, so the folder and the port exist before the
    // constructor body uses them; m_process is destroyed first, before the folder it runs in.
    TestPeers::TempDir m_dir{"apache-peer"};
    uint16_t m_port = TestPeers::freeLoopbackPort(AF_INET);
    std::unique_ptr<TestPeers::PeerProcess> m_process;
};

class AuthPeersTest : public ::testing::Test {
protected:
    void SetUp() override { freshConnections(); }

    // Peers that close their connections after an answer would otherwise leave the next case a dead one.
    void freshConnections(std::function<std::vector<URI>(const URI&)> proxyForUri = nullptr)
    {
        // A new cache and base broker replace the previous ones; brokers a test builds afterwards
        // are built on this base_.
        cache_ = ConnectionCache::create(std::make_shared<SocketStreamBroker>(&io_), &io_);
        // A null proxyForUri, the default, sends requests directly with no proxy.
        cache_->proxyForUri = std::move(proxyForUri);
        base_ = std::make_shared<BaseRequestBroker>(cache_);
    }

    // A callback answering scheme, user and password from the given attempt number on, up to a limit.
    CredentialsCallback answering(const std::string& scheme, const std::string& user, const std::string& password,
                                  size_t from = 1, size_t upTo = 1, std::function<void(size_t)> before = nullptr)
    {
        // Each call records its attempt number in attempts_ before deciding, so attempts_ lists
        // every ask, declined ones included. With from=1, upTo=2, a server that keeps refusing
        // gives {0,1,2,3}: 0 and 3 are declined, 1 and 2 are answered.
        return [=, this](const URI&, std::shared_ptr<ClientRequest>, std::string& schemeOut, std::string&,
                         std::string& userOut, std::string& passwordOut, size_t attempts) {
            attempts_.push_back(attempts);
            if (attempts < from || attempts > upTo)
                return false;
            // before runs only for attempts that get an answer, and before the out parameters are
            // filled; the stale-nonce case uses it to delay one answer.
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
        // The result stays {0, ""} when the request throws and the failure is caught.
        std::pair<int, std::string> result{0, ""};
        TestSupport::runOnFiber(io_, std::chrono::seconds(60), [&] {
            Request request;
            request.requestLine.uri = uri;
            try {
                ClientRequest::ptr exchange = broker.request(request);
                result.first = exchange->response().statusLine.status;
                result.second = ClientTest::bodyOf(*exchange, 4096);
            } catch (const std::exception& e) {
                // Without a failure pointer any exception fails the test and returns at once, so
                // the authorization check below is skipped.
                if (!failure) {
                    ADD_FAILURE() << boost::diagnostic_information(e);
                    return;
                }
                *failure = e.what();
            }
            // Whatever credentials the broker sends, the caller's own request must come back
            // without an authorization scheme.
            EXPECT_TRUE(request.request.authorization.scheme.empty());
        });
        return result;
    }

    IOManager io_{2};
    ConnectionCache::ptr cache_;
    RequestBroker::ptr base_;
    // Filled by the answering callbacks; tests clear it before each measured request.
    std::vector<size_t> attempts_;
};

TEST_F(AuthPeersTest, DigestAtApacheOverSeveralRequestsAndAStaleNonce)
{
    if (!apacheWith({"auth_digest", "authn_file"}))
        GTEST_SKIP() << "apache2 with mod_auth_digest is not installed";
    const std::string realm = "testrealm@host.com";
    // The users file line has the form user:realm:md5(user:realm:password), which AuthUserFile
    // needs for Digest. AuthDigestNonceLifetime 2 lets a delayed answer outlive its nonce.
    ApachePeer apache({"auth_digest", "authn_file"},
                      "<Location /private>\n AuthType Digest\n AuthName \"" + realm +
                          "\"\n AuthDigestProvider file\n AuthUserFile @DIR@/users\n AuthDigestNonceLifetime 2\n"
                          " Require valid-user\n</Location>\n",
                      {{"users", "Mufasa:" + realm + ":" + md5("Mufasa:" + realm + ":Circle Of Life") + "\n"}});
    TestPeers::runCommand({"mkdir", "-p", apache.site() + "/private"});
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        TestPeers::writeFile(apache.site() + "/private/" + name, std::string("file ") + name);

    AuthRequestBroker broker(base_, answering("Digest", "Mufasa", "Circle Of Life", 1, 1));
    // The second name carries a query with a percent escape, so it takes part in the Digest
    // exchange. Its expected body is the name cut to five characters: "b.txt?x=1&y=%20" gives
    // "b.txt".
    for (const char* name : {"a.txt", "b.txt?x=1&y=%20", "c.txt"}) {
        SCOPED_TRACE(name);
        attempts_.clear();
        auto [status, body] = get(broker, apache.uri(std::string("/private/") + name));
        EXPECT_EQ(status, 200) << apache.errorLog();
        EXPECT_EQ(body, std::string("file ") + std::string(name).substr(0, 5));
        // {0, 1} for every request: the ask before sending is declined, and each request meets its
        // own 401 and is answered once.
        EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1}));
    }

    // The answer comes later than the nonce lives: apache calls it stale, and the next one is met.
    attempts_.clear();
    // Only the first answer is delayed past the nonce's lifetime, so apache2 calls that nonce
    // stale; the callback is then asked again and answers attempt 2, which gives {0, 1, 2}.
    AuthRequestBroker slow(base_, answering("Digest", "Mufasa", "Circle Of Life", 1, 2, [this](size_t attempt) {
                               if (attempt == 1)
                                   Quarnel::sleep(io_, 3100000);
                           }));
    EXPECT_EQ(get(slow, apache.uri("/private/a.txt")).first, 200) << apache.errorLog();
    EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1, 2}));

    // The lowercase password never matches; attempt 2 is declined, so the final 401 reaches the
    // caller.
    AuthRequestBroker wrong(base_, answering("Digest", "Mufasa", "circle of life", 1, 1));
    EXPECT_EQ(get(wrong, apache.uri("/private/a.txt")).first, 401);
}

// tinyproxy with one user ("porter", "gate-pass") on a free loopback port.
class GuardedTinyproxy {
public:
    GuardedTinyproxy()
    {
        // BasicAuth makes tinyproxy require "porter"/"gate-pass" and answer anything else with
        // 407.
        TestPeers::writeFile(m_dir.file("tinyproxy.conf"), "Port " + std::to_string(m_port) +
                                                               "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                               "BasicAuth porter gate-pass\nLogLevel Info\n");
        // tinyproxy's -d keeps it in the foreground, so PeerProcess keeps hold of it.
        m_process = std::make_unique<TestPeers::PeerProcess>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", m_dir.file("tinyproxy.conf")}, m_dir.file("tinyproxy.log"));
        // EXPECT rather than a throw, so a proxy that fails to start is reported while the test
        // goes on.
        EXPECT_TRUE(TestPeers::waitForListener(AF_INET, m_port));
    }
    std::function<std::vector<URI>(const URI&)> proxyForUri() const
    {
        const URI proxy("http://127.0.0.1:" + std::to_string(m_port));
        // Every URI is routed to this one proxy.
        return [proxy](const URI&) { return std::vector<URI>{proxy}; };
    }
    std::string log() const { return TestPeers::readFile(m_dir.file("tinyproxy.log")); }

private:
    TestPeers::TempDir m_dir{"tinyproxy"};
    uint16_t m_port = TestPeers::freeLoopbackPort(AF_INET);
    std::unique_ptr<TestPeers::PeerProcess> m_process;
};

bool tinyproxyInstalled()
{
    return access("/usr/bin/tinyproxy", X_OK) == 0;
}

// Its 407 is met by the proxy callback, whose attempts count on their own.
TEST_F(AuthPeersTest, BasicAtTinyproxy)
{
    if (!tinyproxyInstalled() || !apacheWith({}))
        GTEST_SKIP() << "tinyproxy or apache2 is not installed";
    ApachePeer origin({}, "");
    TestPeers::writeFile(origin.site() + "/hello.txt", "hello through the proxy");
    GuardedTinyproxy proxy;

    struct Case {
        const char* name;
        CredentialsCallback proxyCallback;
        int status;
        std::vector<size_t> attempts;
    } cases[] = {
        {"no proxy callback", CredentialsCallback(), 407, {}},
        {"Basic at the 407", answering("Basic", "porter", "gate-pass", 1, 1), 200, {0, 1}},
        {"Basic before the 407", answering("Basic", "porter", "gate-pass", 0, 0), 200, {0}},
        // tinyproxy refuses a wrong password with a 401 of its own, which no server callback meets.
        {"a wrong password", answering("Basic", "porter", "guess", 1, 1), 401, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attempts_.clear();
        // Each case gets new connections routed through the proxy, so no case reuses a connection
        // the previous one left.
        freshConnections(proxy.proxyForUri());
        // The server callback is empty: only the proxy callback can answer, so attempts_ counts
        // the proxy's asks alone.
        AuthRequestBroker broker(base_, CredentialsCallback(), c.proxyCallback);
        auto [status, body] = get(broker, origin.uri("/hello.txt"));
        EXPECT_EQ(status, c.status) << proxy.log();
        if (status == 200) {
            EXPECT_EQ(body, "hello through the proxy");
        }
        EXPECT_EQ(attempts_, c.attempts);
    }
}

// An https target goes through a CONNECT tunnel; the chain that carries the CONNECT requests meets the
// proxy's 407 with its own proxy callback.
TEST_F(AuthPeersTest, BasicAtTinyproxyForATunnel)
{
    if (!tinyproxyInstalled())
        GTEST_SKIP() << "tinyproxy is not installed";
    TestPeers::TestCertificateAuthority ca;
    const TestPeers::IssuedCertificate certificate = ca.issue("server", TestPeers::loopbackServerRequest());
    TestPeers::NginxPeer::Options options;
    options.ipv6 = false;
    options.certPath = certificate.certPath;
    options.keyPath = certificate.keyPath;
    TestPeers::NginxPeer nginx(options);
    TestPeers::writeFile(nginx.root() + "/small.txt", "small file\n");
    // The client context trusts only the test CA, which issued nginx's certificate.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), ca.certPath().c_str(), nullptr);
    GuardedTinyproxy proxy;

    // A separate cache and broker chain carries the CONNECT requests, and its AuthRequestBroker
    // holds the proxy callback that meets tinyproxy's 407.
    auto tunnels = ConnectionCache::create(std::make_shared<SocketStreamBroker>(&io_), &io_);
    auto tunnelBroker = std::make_shared<AuthRequestBroker>(std::make_shared<BaseRequestBroker>(tunnels),
                                                            CredentialsCallback(),
                                                            answering("Basic", "porter", "gate-pass", 1, 1));
    // The main chain has the proxy, the TLS context and the tunnel broker; the request goes
    // straight through base_, so any attempts come from the tunnel chain's callback.
    freshConnections(proxy.proxyForUri());
    cache_->tlsContext = context.get();
    cache_->proxyBroker = tunnelBroker;
    auto [status, body] = get(*base_, URI("https://127.0.0.1:" + std::to_string(nginx.httpsPort()) + "/small.txt"));
    EXPECT_EQ(status, 200) << proxy.log();
    EXPECT_EQ(body, "small file\n");
    EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1}));
}

// A realm of the test's own, and apache2 accepting Kerberos through SPNEGO at /kerberos and NTLM (from
// gss-ntlmssp's user file) through SPNEGO at /ntlm.
class NegotiatePeersTest : public AuthPeersTest {
protected:
    // Runs once for the suite; when something is missing it leaves realm_ null, and SetUp turns
    // that into a skip for every test.
    static void SetUpTestSuite()
    {
        if (!TestPeers::KerberosRealm::available() || !apacheWith({"auth_gssapi"}))
            return;
        realm_ = new TestPeers::KerberosRealm();
        realm_->addUser("alice", "wonder land");
        // The service principal names the same host that ApachePeer::uri uses.
        realm_->addService("HTTP/127.0.0.1");
        // /kerberos checks tickets against the realm's keytab; /ntlm takes its users from
        // NTLM_USER_FILE, which "@DIR@" points at the written ntlm-users file.
        // GssapiConnectionBound keeps each NTLM handshake on its connection.
        apache_ = new ApachePeer(
            {"auth_gssapi"},
            "<Location /kerberos>\n AuthType GSSAPI\n AuthName \"kerberos\"\n GssapiCredStore keytab:" +
                realm_->keytabPath() +
                "\n GssapiAllowedMech krb5\n Require valid-user\n</Location>\n"
                "<Location /ntlm>\n AuthType GSSAPI\n AuthName \"ntlm\"\n GssapiAllowedMech ntlmssp\n"
                " GssapiConnectionBound On\n Require valid-user\n</Location>\n",
            {{"ntlm-users", "EXAMPLE:bob:bob-secret\n"}},
            {"KRB5_CONFIG=" + realm_->configPath(), "NTLM_USER_FILE=@DIR@/ntlm-users"});
        for (const char* place : {"kerberos", "ntlm"}) {
            TestPeers::runCommand({"mkdir", "-p", apache_->site() + "/" + place});
            TestPeers::writeFile(apache_->site() + "/" + place + "/index.html", std::string("behind ") + place);
        }
    }
    // Deleting null is harmless, so this also holds when setup found the packages missing.
    static void TearDownTestSuite()
    {
        delete apache_;
        delete realm_;
        apache_ = nullptr;
        realm_ = nullptr;
    }
    void SetUp() override
    {
        if (realm_ == nullptr)
            GTEST_SKIP() << "the Kerberos KDC packages or apache2's GSSAPI module (libapache2-mod-auth-gssapi) are missing";
        AuthPeersTest::SetUp();
        // KRB5CCNAME names a cache file in a new folder that is never written, so no ticket from
        // the environment helps a case that is meant to use a password.
        environment_.set("KRB5_CONFIG", realm_->configPath());
        environment_.set("KRB5CCNAME", "FILE:" + dir_.file("no-cache"));
    }

    static TestPeers::KerberosRealm* realm_;
    static ApachePeer* apache_;
    TestSupport::ScopedEnvironment environment_;
    TestPeers::TempDir dir_{"negotiate-peers"};
};
TestPeers::KerberosRealm* NegotiatePeersTest::realm_ = nullptr;
ApachePeer* NegotiatePeersTest::apache_ = nullptr;

TEST_F(NegotiatePeersTest, KerberosWithAPasswordOrTheUsersOwnTicket)
{
    struct Case {
        const char* name;
        std::string user;
        bool ticketCache;
    } cases[] = {
        {"password", "alice", false},
        {"realm as domain", "QUARNEL.TEST\\alice", false},
        {"the user's own ticket", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ticket case comes last, so replacing KRB5CCNAME with alice's cache leaves the
        // password cases unaffected.
        if (c.ticketCache)
            environment_.set("KRB5CCNAME", "FILE:" + realm_->ticketCache("alice", "wonder land"));
        attempts_.clear();
        // For the ticket case both user and password are empty, so only the ticket in the cache
        // can authenticate.
        AuthRequestBroker broker(base_, answering("Negotiate", c.user, c.ticketCache ? "" : "wonder land"));
        auto [status, body] = get(broker, apache_->uri("/kerberos/index.html"));
        EXPECT_EQ(status, 200) << apache_->errorLog();
        EXPECT_EQ(body, "behind kerberos");
        EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1}));
    }
}

TEST_F(NegotiatePeersTest, NtlmTakesItsLegsOnOneConnection)
{
    attempts_.clear();
    AuthRequestBroker broker(base_, answering("Negotiate", "EXAMPLE\\bob", "bob-secret"));
    auto [status, body] = get(broker, apache_->uri("/ntlm/index.html"));
    EXPECT_EQ(status, 200) << apache_->errorLog();
    EXPECT_EQ(body, "behind ntlm");
    EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1}));
}

TEST_F(NegotiatePeersTest, WrongCredentialsEndInTheServersRefusal)
{
    for (const char* place : {"/kerberos/index.html", "/ntlm/index.html"}) {
        SCOPED_TRACE(place);
        // Attempts 1 and 2 are answered with the wrong password, and attempt 3 is declined.
        AuthRequestBroker broker(base_, answering("Negotiate", "EXAMPLE\\bob", "wrong", 1, 2));
        std::string failure;
        auto [status, body] = get(broker, apache_->uri(place), &failure);
        // Without a fallback the security package itself may refuse before anything is sent.
        EXPECT_TRUE(status == 401 || !failure.empty()) << status << " " << failure;
    }
}

// The bare NTLM scheme, three legs on one connection, at a python server on GSSAPI.
TEST_F(AuthPeersTest, NtlmSchemeAtAGssapiServer)
{
    // Probes for the python3 gssapi module that the peer script imports.
    if (TestPeers::runCommand({"/usr/bin/python3", "-c", "import gssapi"}) != 0)
        GTEST_SKIP() << "python3-gssapi is not installed";
    TestPeers::TempDir dir("ntlm-peer");
    TestPeers::writeFile(dir.file("users"), "EXAMPLE:bob:bob-secret\n");
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess server({"env", "NTLM_USER_FILE=" + dir.file("users"), "/usr/bin/python3",
                                   std::string(ULVO_SOURCE_DIR) + "/tests/quarnel/http/ntlm_peer.py",
                                   std::to_string(port)},
                                  dir.file("server.log"));
    // ASSERT, because without a listening server every later step would only time out.
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));
    const URI uri("http://127.0.0.1:" + std::to_string(port) + "/");

    AuthRequestBroker broker(base_, answering("NTLM", "EXAMPLE\\bob", "bob-secret"));
    auto [status, body] = get(broker, uri);
    EXPECT_EQ(status, 200) << TestPeers::readFile(dir.file("server.log"));
    // The expected body is the user name the server authenticated.
    EXPECT_EQ(body, "EXAMPLE\\bob");
    EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1}));

    // A refused handshake ends, and the callback is asked again for a new one.
    attempts_.clear();
    AuthRequestBroker wrong(base_, answering("NTLM", "EXAMPLE\\bob", "guess", 1, 2));
    EXPECT_EQ(get(wrong, uri).first, 401);
    // Attempts 1 and 2 each start a handshake that is refused; attempt 3 is declined, which ends
    // in the 401.
    EXPECT_EQ(attempts_, (std::vector<size_t>{0, 1, 2, 3}));
}

}  // namespace
