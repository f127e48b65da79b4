#pragma once
// A test suite sharing one Kerberos realm: the user "alice" (password "wonder land") and the service
// "HTTP/localhost". Each test starts with the realm's KRB5_CONFIG and no ticket cache of the user's own;
// on a machine without the KDC programs the tests are skipped.

#include <gtest/gtest.h>

#include "support/kerberos_realm.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace TestPeers {

class KerberosRealmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!KerberosRealm::available()) return;
        realm_ = new KerberosRealm();
        realm_->addUser("alice", "wonder land");
        realm_->addService("HTTP/localhost");
    }
    static void TearDownTestSuite() {
        delete realm_;
        realm_ = nullptr;
    }
    void SetUp() override {
        if (realm_ == nullptr)
            GTEST_SKIP() << "the Kerberos KDC packages (krb5-kdc, krb5-admin-server) are missing";
        environment_.set("KRB5_CONFIG", realm_->configPath());
        environment_.set("KRB5CCNAME", "FILE:" + dir_.file("no-cache"));
    }

    static inline KerberosRealm* realm_ = nullptr;
    TestSupport::ScopedEnvironment environment_;
    TempDir dir_{"kerberos-test"};
};

}  // namespace TestPeers
