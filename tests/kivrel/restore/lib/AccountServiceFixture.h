#pragma once
// The fake account service beside the adapter and user-model tests, reached the way the program reaches
// it: its URL and CA in a language module built for the suite, the settings in a private registry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/account_service_peer.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace AccountServiceFixture {

constexpr const char* kUser = "ann@example.com";
constexpr const char* kPassword = "Pa:ss w&rd";
constexpr const char* kToken = "MixedCase.Token-9";

// One request as the fake received it.
struct Request {
    std::string path;
    std::string user;  // the Basic user name; empty without one
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 0;

    std::string queryValue(const std::string& name) const;
    std::string header(const std::string& name) const;
};

class AccountServiceTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // The tests' service: kUser with the accounts 42 and one without root_admin_id, the token kToken,
    // restores 7 and 8 for account 42 (machine "h1") and a sign-on reply at "/sso/ok". Extra members
    // ("files", "script") are appended.
    static std::string serviceConfig(const std::string& extraMembers = std::string());
    void configure(const std::string& json);
    std::vector<Request> records() const;
    static std::string baseUrl(const std::string& host = "localhost");

    static TestPeers::AccountServicePeer* s_service;
    static TestPeers::TempDir* s_dir;
    TestPeers::TempDir m_config;
    TestSupport::ScopedEnvironment m_env;
};

}  // namespace AccountServiceFixture
