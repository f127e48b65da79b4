#pragma once
// The account-service tests' peer: the fake service over TLS, a broker chain that reaches it with its CA
// trusted, and the fake's record of what arrived.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/http/broker.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/iomanager.h"
#include "quarnel/uri.h"
#include "support/account_service_peer.h"

namespace CorvathTest {

// The user every configuration knows, and the password that signs it in.
constexpr const char* kUser = "ann@example.com";
constexpr const char* kPassword = "pa:ss w&rd";

// One request as the fake received it.
struct RecordedRequest {
    int connection = 0;
    std::string line;
    std::string method;
    std::string path;
    std::string rawQuery;
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in wire order
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string user;  // the Basic user name; empty without one
    int status = 0;

    // Every value of the header (name ignoring case), in order.
    std::vector<std::string> header(const std::string& name) const;
    std::vector<std::string> queryNames() const;
};

// The fake, one for all tests of a suite, and an I/O manager to run the calls on.
class AccountServiceTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // The configuration in force for the test; it also empties the record.
    void configure(const std::string& json);
    // The tests' service (kUser with the account 42, restores 7 and -1, machines "h1" and "m 1&=+%"),
    // with a scripted answer for the path when one is given (the members of a "script" step).
    static std::string serviceConfig(const std::string& path = std::string(), const std::string& step = std::string());
    // A configuration whose answer to the path is this body, with status 200.
    void reply(const std::string& path, const std::string& body);
    std::vector<RecordedRequest> records() const;
    // The only request recorded; a failure when there were more or none.
    RecordedRequest onlyRecord() const;

    // The service's base URI on a host name the fake's certificate names.
    Quarnel::URI base(const std::string& host = "localhost") const;
    // The application's kind of chain to the fake, with its CA trusted and no credentials of its own.
    Quarnel::HTTP::RequestBroker::ptr broker() const;

    // The chain with the account's credentials for the partner id (-1: none), as the application builds it.
    Quarnel::HTTP::RequestBroker::ptr accountBroker(int id = -1) const;

    // Runs the work on a fiber of the I/O manager and waits for it; its exception comes back here.
    void run(const std::function<void()>& work) const;

    Quarnel::HTTP::ConnectionCache::ptr m_connections;
    Quarnel::HTTP::RequestBroker::ptr m_broker;

    static TestPeers::AccountServicePeer* s_service;
    static Quarnel::IOManager* s_io;
    static std::shared_ptr<SSL_CTX> s_tls;
};

}  // namespace CorvathTest
