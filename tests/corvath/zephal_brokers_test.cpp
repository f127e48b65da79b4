// The storage client's broker stack against the fake storage service: moves followed only to https on
// the service's host, fall-back to the base host, and retries of 500 and 503 through the shared counter.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/algorithm/string/predicate.hpp>

#include "corvath/storage_peers.h"
#include "corvath/zephal_client.h"
#include "quarnel/http/client.h"
#include "quarnel/http/redirect_broker.h"
#include "quarnel/iomanager.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"

using Corvath::ZephalClient;
using StorageTest::StorageFake;
using TestSupport::runOnFiber;

namespace {

std::string rule(const std::string& path, int status, const std::string& location = "", int times = 1,
                 const std::string& method = "") {
    std::string r = "{\"path\": " + StorageTest::quoted(path) + ", \"status\": " + std::to_string(status) +
                    ", \"times\": " + std::to_string(times);
    if (!method.empty())
        r += ", \"method\": \"" + method + "\"";
    if (!location.empty())
        r += ", \"headers\": {\"Location\": " + StorageTest::quoted(location) + "}";
    return r + "}";
}

std::string script(const std::vector<std::string>& rules) {
    std::string s = "{\"script\": [";
    for (size_t i = 0; i < rules.size(); ++i)
        s += (i ? ", " : "") + rules[i];
    return s + "]}";
}

std::vector<std::string> paths(const StorageFake& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.records())
        out.push_back(std::get<std::string>(r.at("target")));
    return out;
}

class ZephalBrokers : public ::testing::Test {
protected:
    // One status per request, read whole so that the connection is reused.
    int send(ZephalClient& client, const std::string& path, const std::string& method = "GET") {
        int status = 0;
        runOnFiber(io, [&] {
            Quarnel::HTTP::Request request;
            request.requestLine.method = method;
            request.requestLine.uri = path;
            auto exchange = client.requestBroker()->request(request);
            status = exchange->response().statusLine.status;
            exchange->finish();
        });
        return status;
    }

    // Two services for the whole suite: starting them is the slow part.
    static void SetUpTestSuite() {
        fakeA = new StorageFake("{}");
        fakeB = new StorageFake("{}");
    }
    static void TearDownTestSuite() {
        delete fakeA;
        delete fakeB;
    }
    void SetUp() override {
        for (StorageFake* fake : {fakeA, fakeB}) {
            fake->configure("{}");
            fake->clearRecords();
        }
    }

    static StorageFake* fakeA;
    static StorageFake* fakeB;
    StorageFake& a = *fakeA;
    StorageFake& b = *fakeB;
    Quarnel::IOManager io{2};
    Quarnel::HTTP::RequestBroker::ptr chain = StorageTest::makeChain(io);
};

StorageFake* ZephalBrokers::fakeA;
StorageFake* ZephalBrokers::fakeB;

TEST_F(ZephalBrokers, BaseUriKeepsSchemeAndAuthorityOnly) {
    ZephalClient client(chain, Quarnel::URI("https://user:secret@127.0.0.1:" + std::to_string(a.port()) +
                                            "/some/path?q=1#frag"),
                        42);
    EXPECT_EQ(client.baseUri().toString(), a.uri());
    EXPECT_EQ(client.currentHost().toString(), a.uri());
    EXPECT_EQ(send(client, "/p"), 404);
    ASSERT_EQ(a.records().size(), 1u);
    EXPECT_EQ(std::get<std::string>(a.records()[0].at("target")), "/p");
}

// A 301 moves every later request of the client; a 302 only the call that met it.
TEST_F(ZephalBrokers, MovesToAnotherPortOfTheServiceAreFollowed) {
    a.configure(script({rule("/perm", 301, b.uri() + "/perm2"), rule("/temp", 302, b.uri() + "/temp2")}));
    int callbacks = 0;
    ZephalClient client(chain, a.uri(), 42, {}, [&] { ++callbacks; });

    EXPECT_EQ(send(client, "/temp"), 404);
    EXPECT_EQ(client.currentHost().toString(), a.uri());
    EXPECT_EQ(send(client, "/perm"), 404);
    EXPECT_EQ(client.currentHost().toString(), b.uri());
    EXPECT_EQ(send(client, "/other"), 404);
    EXPECT_EQ(paths(a), (std::vector<std::string>{"/temp", "/perm"}));
    EXPECT_EQ(paths(b), (std::vector<std::string>{"/temp2", "/perm2", "/other"}));
    EXPECT_EQ(callbacks, 0);
}

// Outside the service's https hosts nothing is sent: the move comes back to the caller as it is.
TEST_F(ZephalBrokers, MovesElsewhereAreRefused) {
    const std::string targets[] = {
        b.uri("localhost") + "/x",                             // another host name
        "http://127.0.0.1:" + std::to_string(b.port()) + "/x",  // not https
        "https://evil@localhost:" + std::to_string(b.port()) + "/x",
    };
    for (const std::string& target : targets) {
        for (int status : {301, 302}) {
            SCOPED_TRACE(target + " " + std::to_string(status));
            a.configure(script({rule("/x", status, target)}));
            ZephalClient client(chain, a.uri(), 42);
            EXPECT_EQ(send(client, "/x"), status);
            EXPECT_EQ(client.currentHost().toString(), a.uri());
        }
    }
    EXPECT_TRUE(b.records().empty());
}

TEST_F(ZephalBrokers, SixtyNineMovesAreFollowedAndTheSeventiethRaises) {
    for (int moves : {69, 70}) {
        std::vector<std::string> rules;
        for (int i = 0; i < moves; ++i)
            rules.push_back(rule("/r" + std::to_string(i), 302, "/r" + std::to_string(i + 1)));
        a.configure(script(rules));
        ZephalClient client(chain, a.uri(), 42);
        if (moves == 69) {
            EXPECT_EQ(send(client, "/r0"), 404);
        } else {
            EXPECT_THROW(send(client, "/r0"), Quarnel::HTTP::CircularRedirectException);
        }
    }
}

TEST_F(ZephalBrokers, MoveBackToAnyUriOfTheCallRaises) {
    a.configure(script({rule("/a", 302, "/b"), rule("/b", 301, "/c"), rule("/c", 302, "/a")}));
    ZephalClient client(chain, a.uri(), 42);
    try {
        send(client, "/a");
        ADD_FAILURE() << "no exception";
    } catch (const Quarnel::HTTP::CircularRedirectException& e) {
        // The last permanent target.
        EXPECT_EQ(e.uri.toString(), a.uri() + "/c");
    }
}

// A moved host that cannot be reached sends the request back to the base host; the base host itself
// failing reaches the caller.
TEST_F(ZephalBrokers, UnreachableMovedHostFallsBackToTheBaseHost) {
    const std::string nobody = "https://127.0.0.1:" + std::to_string(TestPeers::freeLoopbackPort(AF_INET));
    a.configure(script({rule("/m", 301, nobody + "/m")}));
    int callbacks = 0;
    ZephalClient client(chain, a.uri(), 42, {}, [&] { ++callbacks; });
    EXPECT_EQ(send(client, "/m"), 404);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(client.currentHost().toString(), a.uri());
    EXPECT_EQ(paths(a), (std::vector<std::string>{"/m", "/m"}));

    ZephalClient unreachable(chain, nobody, 42, {}, [&] { ++callbacks; });
    EXPECT_THROW(send(unreachable, "/x"), Quarnel::SocketException);
    EXPECT_EQ(callbacks, 1);
}

TEST_F(ZephalBrokers, ConnectionCloseReturnsToTheBaseHost) {
    a.configure(script({rule("/m", 301, b.uri() + "/m")}));
    b.configure("{\"script\": [{\"path\": \"/c\", \"status\": 200, \"headers\": {\"Connection\": \"close\"}}]}");
    int callbacks = 0;
    ZephalClient client(chain, a.uri(), 42, {}, [&] { ++callbacks; });
    send(client, "/m");
    EXPECT_EQ(send(client, "/c"), 200);
    EXPECT_EQ(client.currentHost().toString(), a.uri());
    EXPECT_EQ(callbacks, 1);
    // Already on the base host: the callback runs again all the same.
    a.configure("{\"script\": [{\"path\": \"/c\", \"status\": 200, \"headers\": {\"Connection\": \"Close\"}}]}");
    EXPECT_EQ(send(client, "/c"), 200);
    EXPECT_EQ(callbacks, 2);
}

TEST_F(ZephalBrokers, ServerErrorsAreRetriedThroughTheSharedCounter) {
    std::vector<size_t> asked;
    auto retry = [&](size_t n) {
        asked.push_back(n);
        return n <= 5;
    };
    {
        a.configure(script({rule("/x", 503, "", 3), rule("/x", 500, "", 1)}));
        ZephalClient client(chain, a.uri(), 42, retry);
        EXPECT_EQ(send(client, "/x"), 404);
        EXPECT_EQ(asked, (std::vector<size_t>{1, 2, 3, 4}));
        EXPECT_EQ(client.retryCount(), 0u);
    }
    {
        asked.clear();
        a.clearRecords();
        a.configure(script({rule("/x", 503, "", -1)}));
        ZephalClient client(chain, a.uri(), 42, retry);
        try {
            send(client, "/x");
            ADD_FAILURE() << "no exception";
        } catch (const Quarnel::HTTP::InvalidResponseException& e) {
            EXPECT_EQ(e.request()->response().statusLine.status, 503);
        }
        EXPECT_EQ(asked, (std::vector<size_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(a.records().size(), 6u);
    }
}

TEST_F(ZephalBrokers, ServerErrorsWithoutRetryCallbackReachTheCaller) {
    a.configure(script({rule("/x", 500)}));
    ZephalClient client(chain, a.uri(), 42);
    EXPECT_EQ(send(client, "/x"), 500);
}

TEST_F(ZephalBrokers, MissingPartialObjectIsAnAnswer) {
    struct Case {
        std::string method;
        std::string path;
        bool retried;
    };
    const Case cases[] = {
        {"HEAD", "/partialObjects/7", false},
        {"GET", "/partialObjects/7", true},
        {"HEAD", "/partialObjects", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        a.configure(script({rule(c.path, 500, "", 1, c.method)}));
        int asked = 0;
        ZephalClient client(chain, a.uri(), 42, [&](size_t) {
            ++asked;
            return true;
        });
        EXPECT_EQ(send(client, c.path, c.method), c.retried ? 404 : 500);
        EXPECT_EQ(asked, c.retried ? 1 : 0);
    }
}

}  // namespace
