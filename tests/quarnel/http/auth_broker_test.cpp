// The authentication and bearer-token brokers over a real chain, against a python peer that challenges as
// each request's query asks: who is asked when, with which attempt number, what goes on the wire, and
// what the caller's record keeps.

#include "quarnel/http/auth_broker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "quarnel/http/base_broker.h"
#include "quarnel/http/bearer.h"
#include "quarnel/http/client.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/iomanager.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "tests/quarnel/http/client_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

std::string escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c)) {
            out += char(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string basic(const std::string& user, const std::string& password)
{
    return "Basic " + base64encode(user + ":" + password);
}

// One call of a credentials callback as it was seen.
struct Asked {
    std::string side;
    size_t attempts;
    bool withPrevious;
};

class AuthBrokerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port_));
        cache_ = ConnectionCache::create(std::make_shared<SocketStreamBroker>(&io_), &io_);
        base_ = std::make_shared<BaseRequestBroker>(cache_);
    }

    // http://127.0.0.1:port/path?want=...&www=...&wantproxy=...&proxy=...
    URI target(const std::string& want, const std::string& www, const std::string& wantProxy = "",
               const std::string& proxy = "")
    {
        std::string query = "want=" + escaped(want) + "&www=" + escaped(www);
        if (!wantProxy.empty())
            query += "&wantproxy=" + escaped(wantProxy) + "&proxy=" + escaped(proxy);
        return URI("http://127.0.0.1:" + std::to_string(port_) + "/p?" + query);
    }

    // A callback that records its calls and answers with the table's (scheme, user, password) for each
    // attempt number it covers, and gives up after.
    CredentialsCallback answering(const std::string& side,
                                  std::vector<std::tuple<std::string, std::string, std::string>> answers)
    {
        return [this, side, answers](const URI& uri, std::shared_ptr<ClientRequest> previous, std::string& scheme,
                                     std::string&, std::string& user, std::string& password, size_t attempts) {
            EXPECT_EQ(uri.authority.host(), "127.0.0.1");
            EXPECT_EQ(uri.authority.port, port_);
            asked_.push_back({side, attempts, previous != nullptr});
            if (attempts >= answers.size())
                return false;
            std::tie(scheme, user, password) = answers[attempts];
            return true;
        };
    }

    // Runs the request through the broker; the status, and what the peer saw on the last request.
    int run(RequestBroker& broker, Request& request, BodyCallback body = BodyCallback(), std::string* seen = nullptr)
    {
        int status = 0;
        TestSupport::runOnFiber(io_, std::chrono::seconds(30), [&] {
            ClientRequest::ptr exchange = broker.request(request, false, body);
            status = exchange->response().statusLine.status;
            const std::string text = ClientTest::bodyOf(*exchange, 4096);
            if (seen)
                *seen = text;
        });
        return status;
    }

    std::vector<std::string> log() const
    {
        std::vector<std::string> lines;
        std::string all = TestPeers::readFile(dir_.file("log"));
        for (const std::string& line : split(all, '\n')) {
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }
    // How many requests reached the peer carrying the text.
    size_t requestsWith(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& line : log())
            n += line.find(text) != std::string::npos;
        return n;
    }

    TestPeers::TempDir dir_{"auth-broker"};
    uint16_t port_ = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess peer_{{"python3", std::string(ULVO_SOURCE_DIR) + "/tests/quarnel/http/auth_peer.py",
                                  std::to_string(port_), dir_.file("log")}};
    IOManager io_{2};
    ConnectionCache::ptr cache_;
    RequestBroker::ptr base_;
    std::vector<Asked> asked_;
};

TEST_F(AuthBrokerTest, ServerChallengesMetOrHandedBack)
{
    struct Case {
        const char* name;
        std::string www;  // the peer's challenges, "|" between them
        std::vector<std::tuple<std::string, std::string, std::string>> answers;
        bool withCallback;
        int status;
        std::vector<size_t> attempts;  // as the callback saw them
        size_t requests;
    } cases[] = {
        {"Basic at the first challenge", "Basic realm=\"r\"", {{"", "", ""}, {"Basic", "alice", "s3cret"}}, true,
         200, {0, 1}, 2},
        {"Basic before any challenge", "Basic realm=\"r\"", {{"Basic", "alice", "s3cret"}}, true, 200, {0}, 1},
        {"scheme names ignore case for Basic", "Basic realm=\"r\"", {{"", "", ""}, {"bASIC", "alice", "s3cret"}},
         true, 200, {0, 1}, 2},
        {"only a Bearer challenge", "Bearer realm=\"r\"", {{"", "", ""}, {"Basic", "alice", "s3cret"}}, true, 401,
         {0}, 1},
        {"no server callback", "Basic realm=\"r\"", {}, false, 401, {}, 1},
        {"the callback gives up", "Basic realm=\"r\"", {}, true, 401, {0, 1}, 1},
        // Negotiate and NTLM are named exactly: a lower-case answer sets nothing, and the callback is
        // asked again at the next challenge.
        {"negotiate in lower case", "Negotiate|Basic realm=\"r\"", {{"", "", ""}, {"negotiate", "alice", "x"}}, true,
         401, {0, 1, 2}, 2},
        {"Digest without a Digest challenge", "Basic realm=\"r\"", {{"Digest", "alice", "s3cret"}}, true, 401,
         {0, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked_.clear();
        TestPeers::writeFile(dir_.file("log"), "");
        AuthRequestBroker broker(base_, c.withCallback ? answering("server", c.answers) : CredentialsCallback());
        Request request;
        request.requestLine.uri = target(basic("alice", "s3cret"), c.www);
        EXPECT_EQ(run(broker, request), c.status);
        std::vector<size_t> attempts;
        for (const Asked& a : asked_) {
            attempts.push_back(a.attempts);
            EXPECT_EQ(a.withPrevious, a.attempts > 0);
        }
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(log().size(), c.requests);
        EXPECT_TRUE(request.request.authorization.scheme.empty()) << "credentials stay off the caller's record";
    }
}

TEST_F(AuthBrokerTest, BasicCredentialsAreJoinedAsGiven)
{
    AuthRequestBroker broker(base_, answering("server", {{"Basic", "do:main", "pass:word"}}));
    Request request;
    request.requestLine.uri = target(basic("do:main", "pass:word"), "Basic realm=\"r\"");
    // The caller's own header goes when the callback declines, and is the caller's again afterwards.
    request.request.authorization.scheme = "Custom";
    request.request.authorization.param = "mine";
    std::string seen;
    EXPECT_EQ(run(broker, request, BodyCallback(), &seen), 200);
    EXPECT_NE(seen.find("\"authorization\": \"Basic ZG86bWFpbjpwYXNzOndvcmQ=\""), std::string::npos) << seen;
    EXPECT_EQ(request.request.authorization.scheme, "Custom");
    EXPECT_EQ(request.request.authorization.param, "mine");
}

TEST_F(AuthBrokerTest, ProxyAndServerCountTheirOwnAttempts)
{
    AuthRequestBroker broker(base_, answering("server", {{"", "", ""}, {"Basic", "alice", "s3cret"}}),
                             answering("proxy", {{"", "", ""}, {"Basic", "pat", "proxy"}}));
    Request request;
    request.requestLine.uri = target(basic("alice", "s3cret"), "Basic realm=\"site\"", basic("pat", "proxy"),
                                     "Basic realm=\"proxy\"");
    EXPECT_EQ(run(broker, request), 200);
    std::vector<std::string> order;
    for (const Asked& a : asked_)
        order.push_back(a.side + std::to_string(a.attempts));
    EXPECT_EQ(order, (std::vector<std::string>{"server0", "proxy0", "proxy1", "server1"}));
    EXPECT_EQ(log().size(), 3u);
    EXPECT_TRUE(request.request.proxyAuthorization.scheme.empty());
}

TEST_F(AuthBrokerTest, EveryAttemptWritesTheBodyAgain)
{
    AuthRequestBroker broker(base_, answering("server", {{"", "", ""}, {"Basic", "alice", "s3cret"}}));
    Request request;
    request.requestLine.method = "POST";
    request.requestLine.uri = target(basic("alice", "s3cret"), "Basic realm=\"r\"");
    const std::string payload = "the body";
    request.entity.contentLength = payload.size();
    int bodies = 0;
    BodyCallback body = [&](ClientRequest::ptr exchange) {
        ++bodies;
        Stream::ptr stream = exchange->requestStream();
        stream->write(payload.data(), payload.size());
        stream->close();
    };
    EXPECT_EQ(run(broker, request, body), 200);
    EXPECT_EQ(bodies, 2);
    EXPECT_EQ(requestsWith("\"body\": \"the body\""), 2u);
}

TEST_F(AuthBrokerTest, BearerTokensAreAskedForAfreshOnEveryTry)
{
    std::vector<size_t> attempts;
    // Appends, as a callback may: a token left over from the last try would be sent twice over.
    OAuth2::TokenCallback token = [&](const URI& uri, std::shared_ptr<ClientRequest> previous, std::string& out,
                                      size_t attempt) {
        EXPECT_EQ(uri.authority.port, port_);
        EXPECT_EQ(previous != nullptr, attempt > 0);
        attempts.push_back(attempt);
        out += "tok-en";
        return attempt == 1 || attempt == 2;
    };
    OAuth2::RequestBroker broker(base_, token);
    Request request;
    // Wrong until the second try with a token: the first goes out bare, the next two with the token.
    request.requestLine.uri = target("Bearer " + base64encode("other"), "Bearer realm=\"r\"");
    EXPECT_EQ(run(broker, request), 401);
    EXPECT_EQ(attempts, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(log().size(), 3u);
    EXPECT_EQ(requestsWith("\"authorization\": \"\""), 1u);
    EXPECT_EQ(requestsWith("\"authorization\": \"Bearer " + base64encode("tok-en") + "\""), 2u);
    EXPECT_TRUE(request.request.authorization.scheme.empty());

    attempts.clear();
    request.requestLine.uri = target("Bearer " + base64encode("tok-en"), "Bearer realm=\"r\"");
    EXPECT_EQ(run(broker, request), 200);
    EXPECT_EQ(attempts, (std::vector<size_t>{0, 1}));
}

// Records what reached it and throws, so that no network is needed for hosts the test cannot reach.
struct RecordingBroker : RequestBroker {
    std::shared_ptr<ClientRequest> request(Request& request, bool, BodyCallback) override
    {
        seen.push_back(request.request.authorization);
        throw std::runtime_error("recorded");
    }
    std::vector<AuthParams> seen;
};

TEST(AuthBrokerPlainHttp, CredentialsOnlyOverHttpsOrToLoopbackUnlessAllowed)
{
    struct Case {
        const char* uri;
        bool allowPlainHttp;
        bool sent;
    } cases[] = {
        {"http://example.com/", false, false},  {"http://example.com/", true, true},
        {"https://example.com/", false, true},  {"HTTPS://example.com:8443/", false, true},
        {"http://127.0.0.1:8080/", false, true}, {"http://127.9.8.7/", false, true},
        {"http://localhost/", false, true},     {"http://[::1]:80/", false, true},
        {"http://128.0.0.1/", false, false},    {"http://localhost.example.com/", false, false},
        {"ftp://example.com/", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto parent = std::make_shared<RecordingBroker>();
        size_t asked = 0;
        AuthRequestBroker auth(
            parent,
            [&](const URI&, std::shared_ptr<ClientRequest>, std::string& scheme, std::string&, std::string& user,
                std::string& password, size_t) {
                ++asked;
                scheme = "Basic";
                user = "u";
                password = "p";
                return true;
            },
            CredentialsCallback(), c.allowPlainHttp);
        OAuth2::RequestBroker bearer(
            parent,
            [&](const URI&, std::shared_ptr<ClientRequest>, std::string& token, size_t) {
                ++asked;
                token = "t";
                return true;
            },
            c.allowPlainHttp);
        for (RequestBroker* broker : {static_cast<RequestBroker*>(&auth), static_cast<RequestBroker*>(&bearer)}) {
            Request request;
            request.requestLine.uri = URI(c.uri);
            EXPECT_THROW(broker->request(request), std::runtime_error);
            EXPECT_TRUE(request.request.authorization.scheme.empty());
        }
        ASSERT_EQ(parent->seen.size(), 2u);
        EXPECT_EQ(asked, c.sent ? 2u : 0u);
        EXPECT_EQ(parent->seen[0].scheme, c.sent ? "Basic" : "");
        EXPECT_EQ(parent->seen[1].scheme, c.sent ? "Bearer" : "");
    }
}

}  // namespace
