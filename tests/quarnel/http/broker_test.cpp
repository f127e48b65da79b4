// The broker interfaces and the options record.

#include <gtest/gtest.h>

#include "quarnel/http/broker.h"
#include "quarnel/http/client.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Answers every request by throwing the request-line URI, so a test sees which broker it reached.
struct NamedBroker : RequestBroker {
    // A request that reaches this broker is answered by throwing its name as a std::string, and
    // that name is what reached() returns.
    explicit NamedBroker(std::string name) : name(std::move(name)) {}
    std::shared_ptr<ClientRequest> request(Request&, bool, BodyCallback) override { throw name; }
    std::string name;
};

// Forwards every request unchanged to parent(), so a test sees which of the two parents parent()
// picked.
struct PassFilter : RequestBrokerFilter {
    using RequestBrokerFilter::RequestBrokerFilter;
    std::shared_ptr<ClientRequest> request(Request& r, bool force, BodyCallback body) override {
        return parent()->request(r, force, body);
    }
};

// Sends a default Request with the remaining arguments left at their defaults. It returns the name
// of the broker that threw, or an empty string if the request returned normally.
std::string reached(RequestBroker& broker) {
    Request request;
    try {
        broker.request(request);
    } catch (const std::string& name) {
        return name;
    }
    return "";
}

}  // namespace

TEST(RequestBrokerOptions, DefaultsAreSafeAndEmpty) {
    RequestBrokerOptions options;
    EXPECT_TRUE(options.verifyPeerCertificate);
    EXPECT_TRUE(options.verifyHostName);
    EXPECT_TRUE(options.useConnectionCache);
    EXPECT_TRUE(options.followRedirects);
    EXPECT_EQ(options.connectionsPerHost, 1u);
    // Both the request limit and each timeout default to the largest uint64_t value.
    EXPECT_EQ(options.requestsPerConnection, ~0ull);
    for (uint64_t t : {options.connectTimeout, options.tlsReadTimeout, options.tlsWriteTimeout,
                       options.httpReadTimeout, options.httpWriteTimeout, options.idleTimeout})
        EXPECT_EQ(t, ~0ull);
    // Every callback and credentials member starts empty, so a default options record asks for no
    // retry, proxy or authentication layer.
    EXPECT_FALSE(options.retryCallback || options.socketCallback || options.proxyForUri ||
                 options.serverCredentials || options.proxyCredentials);
    EXPECT_FALSE(options.proxyBroker || options.streamBrokerFilter);
    EXPECT_TRUE(options.userAgent.empty());
}

TEST(RequestBrokerFilter, CallsTheStrongParentElseTheWeakOne) {
    auto strong = std::make_shared<NamedBroker>("strong");
    auto weak = std::make_shared<NamedBroker>("weak");
    // The first argument is the strong parent and the second the weak one. weakOnly has no strong
    // parent, so it must fall back to the weak one.
    PassFilter both(strong, weak), weakOnly(nullptr, weak);
    EXPECT_EQ(reached(both), "strong");
    EXPECT_EQ(reached(weakOnly), "weak");
    // With the strong parent null and the weak one expired, the request ends in std::logic_error
    // instead of calling through a null pointer.
    weak.reset();
    EXPECT_THROW(reached(weakOnly), std::logic_error);
}

TEST(FixedBasicCredentials, AnswersTheFirstAttemptOnly) {
    CredentialsCallback callback = fixedBasicCredentials("alice", "s3cret");
    std::string scheme, realm = "r", user, password;
    // On attempt 0 the callback sets the scheme, user and password and returns true. It leaves the
    // realm as it came in.
    ASSERT_TRUE(callback(URI("http://h/"), nullptr, scheme, realm, user, password, 0));
    EXPECT_EQ(scheme, "Basic");
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "s3cret");
    EXPECT_EQ(realm, "r");

    std::string scheme2 = "x", realm2 = "y", user2 = "u", password2 = "p";
    // On any later attempt it returns false and touches none of its four outputs, so "xyup" is
    // just their starting values joined.
    EXPECT_FALSE(callback(URI("http://h/"), nullptr, scheme2, realm2, user2, password2, 1));
    EXPECT_EQ(scheme2 + realm2 + user2 + password2, "xyup");
}
