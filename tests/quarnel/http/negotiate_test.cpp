// One Negotiate handshake object against a realm of the test's own: the header it writes, the end of a
// handshake the server refuses, and security-package failures as exceptions.

#include "quarnel/http/negotiate.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include "quarnel/exception.h"
#include "quarnel/string.h"
#include "support/kerberos_realm_test.h"

namespace Quarnel {
namespace HTTP {
namespace {

class NegotiateAuthTest : public TestPeers::KerberosRealmTest {
protected:
    static AuthParams challenge(const std::string& scheme, const std::string& token = std::string()) {
        AuthParams result;
        result.scheme = scheme;
        result.param = token;
        return result;
    }
};

TEST_F(NegotiateAuthTest, WritesTheSchemeAsTheServerDidAndEndsWhenRefused) {
    NegotiateAuth auth("alice", "wonder land");
    AuthParams authorization;
    authorization.parameters["stale"] = "x";
    ASSERT_TRUE(auth.authorize(challenge("nEGOTIATE"), authorization, URI("http://localhost:8080/a?b")));
    EXPECT_EQ(authorization.scheme, "nEGOTIATE");
    EXPECT_TRUE(authorization.parameters.empty());
    const std::string token = base64decode(authorization.param);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token[0], '\x60') << "an SPNEGO initial token";

    // No token in the next challenge although the handshake has begun: the server said no.
    const AuthParams written = authorization;
    EXPECT_FALSE(auth.authorize(challenge("Negotiate"), authorization, URI("http://localhost:8080/a?b")));
    EXPECT_EQ(authorization.param, written.param);
}

TEST_F(NegotiateAuthTest, SecurityPackageFailuresCarryTheirStatus) {
    struct Case {
        const char* name;
        std::string scheme;
        std::string token;  // with a handshake begun first
        DWORD status;
    } cases[] = {
        {"unknown package", "Kerberos", "", DWORD(SEC_E_SECPKG_NOT_FOUND)},
        {"a token that is no token", "Negotiate", base64encode("not a token"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NegotiateAuth auth("alice", "wonder land");
        AuthParams authorization;
        if (!c.token.empty()) {
            ASSERT_TRUE(auth.authorize(challenge(c.scheme), authorization, URI("http://localhost/")));
        }
        try {
            auth.authorize(challenge(c.scheme, c.token), authorization, URI("http://localhost/"));
            ADD_FAILURE() << "no failure";
        } catch (const NativeException& e) {
            const DWORD* code = boost::get_error_info<errinfo_lasterror>(e);
            ASSERT_NE(code, nullptr);
            EXPECT_GE(*code, 0x80000000u) << "a security status";
            if (c.status) {
                EXPECT_EQ(*code, c.status);
            }
        }
    }
}

}  // namespace
}  // namespace HTTP
}  // namespace Quarnel
