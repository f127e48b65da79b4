// Where the account's credentials go: the credentials decision for each target, the user name of an
// account, and the partner list that refuses to send its own credentials anywhere but over https.

#include <gtest/gtest.h>

#include "corvath/account_service_fixture.h"
#include "corvath/vossic.h"
#include "quarnel/http/base_broker.h"
#include "quarnel/http/connection_no_cache.h"
#include "quarnel/http/socket_stream_broker.h"
#include "support/run_on_fiber.h"

namespace Vossic = Corvath::Vossic;

TEST(VossicCredentials, GoOnlyToTheServiceOverHttpsOnTheFirstAttempt) {
    // The scope's host is given in mixed case; the cases show it is matched without regard to
    // case.
    const Vossic::CredentialScope scope(Quarnel::URI("https://Account.Example:8443/base"));
    // The second argument lets a scope answer over plain http, which the two plain scopes show
    // happens only for a loopback host.
    const Vossic::CredentialScope plainLoopback(Quarnel::URI("http://127.0.0.1:8080/"), true);
    const Vossic::CredentialScope plainRemote(Quarnel::URI("http://account.example/"), true);
    // attempts counts earlier tries for the same request; answered says whether credentials are
    // handed out.
    struct Case {
        const Vossic::CredentialScope& scope;
        const char* uri;
        size_t attempts;
        bool answered;
    } cases[] = {
        {scope, "https://account.example:8443/client/load_restores", 0, true},
        {scope, "HTTPS://ACCOUNT.EXAMPLE:8443/client/config?x=1", 0, true},
        {scope, "https://account.example:8443/client/load_restores", 1, false},  // a 401 is not answered
        {scope, "https://account.example:8443/client/load_users", 0, false},     // it carries its own
        {scope, "https://account.example:8443/client/get_config", 0, false},
        {scope, "https://account.example:8443/client/get_key", 0, false},
        {scope, "https://account.example:8443/client/load_users/x", 0, true},
        {scope, "https://keys.example:8443/ckey", 0, false},       // another host
        {scope, "https://account.example/ckey", 0, false},         // another port
        {scope, "http://account.example:8443/client/config", 0, false},  // not over https
        {scope, "/client/config", 0, false},                       // no host at all
        {plainLoopback, "http://127.0.0.1:8080/client/config", 0, true},
        {plainLoopback, "http://localhost:8080/client/config", 0, false},  // a host name is another host
        {plainRemote, "http://account.example/client/config", 0, false},   // plain http only on loopback
    };
    // load_users, get_config and get_key are refused only when the path matches exactly, since
    // load_users/x is answered.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " attempt " + std::to_string(c.attempts));
        // realm is preset to show that getCredentials never writes it. The other outputs start
        // empty and stay empty on a refusal.
        std::string scheme, realm = "kept", user, password;
        const bool answered = Vossic::getCredentials(Quarnel::URI(c.uri), nullptr, scheme, realm, user, password,
                                                     c.attempts, "42 someone", "secret", c.scope);
        EXPECT_EQ(answered, c.answered);
        // Every answer is Basic, with the given user name and password.
        EXPECT_EQ(scheme, c.answered ? "Basic" : "");
        EXPECT_EQ(user, c.answered ? "42 someone" : "");
        EXPECT_EQ(password, c.answered ? "secret" : "");
        EXPECT_EQ(realm, "kept");
    }
}

TEST(VossicCredentials, AccountUserNames) {
    // Only an id of -1 drops the prefix; -7 still leads the name, followed by a space.
    EXPECT_EQ(Vossic::accountUserName(42, "someone"), "42 someone");
    EXPECT_EQ(Vossic::accountUserName(-1, "someone"), "someone");
    EXPECT_EQ(Vossic::accountUserName(-7, "a b"), "-7 a b");
}

TEST(VossicCredentials, LoopbackHosts) {
    // Any 127.x.y.z address and a bracketed ::1 count as loopback, and so does localhost in any
    // case.
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "[::1]"})
        EXPECT_TRUE(Vossic::isLoopbackHost(host)) << host;
    for (const char* host : {"example.com", "128.0.0.1", "[::2]", "::1", "localhost.example", ""})
        EXPECT_FALSE(Vossic::isLoopbackHost(host)) << host;
}

// The partner list over plain http: refused before anything is sent, unless loopback http was asked for.
TEST(VossicCredentials, PartnerListRefusesPlainHttp) {
    TestPeers::AccountServicePeer service(true);
    // One user with a single partner, so the allowed call must return exactly one.
    service.configure(R"({"users": [{"email": "ann@example.com", "password": "pw", "partners": [{"partner_id": 1}]}]})");
    Quarnel::IOManager io(1);
    // The broker stack runs from socket streams, through a connection without a cache, up to the
    // request broker, all on a one-thread I/O manager.
    auto broker = std::make_shared<Quarnel::HTTP::BaseRequestBroker>(
        std::make_shared<Quarnel::HTTP::ConnectionNoCache>(std::make_shared<Quarnel::HTTP::SocketStreamBroker>(&io),
                                                           &io));
    const Quarnel::URI loopback(service.baseUrl("127.0.0.1"));
    // The calls run on a fiber of io and have 30 seconds to finish.
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        EXPECT_THROW(Vossic::getPartnerList(broker, loopback, "ann@example.com", "pw"),
                     Vossic::CredentialsRefusedException);
        // The refusal comes before anything is sent: the service's record file is still empty.
        EXPECT_EQ(TestPeers::readFile(service.recordPath()), "");
        // A final true argument allows loopback http, and the same call now returns the one
        // partner.
        EXPECT_EQ(Vossic::getPartnerList(broker, loopback, "ann@example.com", "pw", true).size(), 1u);
    });
}
