// The chain the factory builds for a few option records, read from the outside in.

#include <gtest/gtest.h>

#include "quarnel/http/auth_broker.h"
#include "quarnel/http/base_broker.h"
#include "quarnel/http/broker_factory.h"
#include "quarnel/http/redirect_broker.h"
#include "quarnel/http/retry_broker.h"
#include "quarnel/http/user_agent_broker.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// The class of each broker from the outermost in, by a letter: U user agent, R retry, D redirect,
// A authentication, B base.
std::string layers(RequestBroker::ptr broker) {
    // Walks from the outermost broker inward, adding one letter per recognised class and following
    // each filter's parent() until the chain ends.
    std::string text;
    while (broker) {
        if (std::dynamic_pointer_cast<UserAgentRequestBroker>(broker)) text += 'U';
        else if (std::dynamic_pointer_cast<RetryRequestBroker>(broker)) text += 'R';
        else if (std::dynamic_pointer_cast<RedirectRequestBroker>(broker)) text += 'D';
        else if (std::dynamic_pointer_cast<AuthRequestBroker>(broker)) text += 'A';
        else if (std::dynamic_pointer_cast<BaseRequestBroker>(broker)) return text + 'B';
        // A broker that is neither a filter nor a base broker stops the walk, because its parent
        // is taken as null.
        auto filter = std::dynamic_pointer_cast<RequestBrokerFilter>(broker);
        broker = filter ? filter->parent() : nullptr;
    }
    return text;
}

}  // namespace

// Each case starts from default options, applies its own change, and compares both the broker
// chain and whether a connection cache came back.
TEST(CreateRequestBroker, StacksWhatTheOptionsAskFor) {
    struct Case {
        const char* name;
        std::function<void(RequestBrokerOptions&)> set;
        std::string layers;
        bool cache;
    };
    const Case cases[] = {
        {"defaults", [](RequestBrokerOptions&) {}, "DB", true},
        {"bare", [](RequestBrokerOptions& o) { o.followRedirects = false; }, "B", true},
        {"no cache", [](RequestBrokerOptions& o) { o.useConnectionCache = false; }, "DB", false},
        {"proxy credentials only", [](RequestBrokerOptions& o) { o.proxyCredentials = fixedBasicCredentials("u", "p"); },
         "DAB", true},
        {"everything",
         [](RequestBrokerOptions& o) {
             // Server credentials add the authentication layer A, just as proxy credentials alone
             // do in the case above.
             o.serverCredentials = fixedBasicCredentials("u", "p");
             // A retry callback, even one that never retries, adds the retry layer R above the
             // redirect layer.
             o.retryCallback = [](size_t) { return false; };
             // A non-empty user agent list adds the outermost layer U.
             o.userAgent.push_back(Product{"Agent", "1"});
         },
         "URDAB", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBrokerOptions options;
        c.set(options);
        // createRequestBroker returns the outermost broker together with the connection cache. The
        // cache is null when useConnectionCache is false, as the "no cache" case shows.
        auto [broker, cache] = createRequestBroker(options);
        EXPECT_EQ(layers(broker), c.layers);
        EXPECT_EQ(bool(cache), c.cache);
    }
}
