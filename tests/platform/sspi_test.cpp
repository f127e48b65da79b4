// Security contexts against a real Kerberos realm and a real NTLM acceptor: the tokens the client makes
// are accepted by GSSAPI on the service side, leg after leg, for the principal the credentials name.
#include "platform/sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sspi_leaks.h"
#include "support/kerberos_realm_test.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

// These mechanism identifiers are given to GSSAPI by address, and the first field is the byte
// count of the encoded identifier. Acceptor compares its argument against &spnego, so callers must
// pass these globals themselves.
gss_OID_desc spnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kerberos = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc ntlmssp = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// The service side of a handshake, straight on GSSAPI.
class Acceptor {
public:
    // Keys from the keytab (Kerberos), or from NTLM_USER_FILE when keytab is empty.
    Acceptor(gss_OID mechanism, const std::string& keytab) {
        GssapiLibraryAllocations library;
        // This is a one-element mechanism set. Credentials are acquired for accepting only.
        gss_OID_set_desc mechanisms = {1, mechanism};
        OM_uint32 minor = 0;
        if (!keytab.empty()) {
            // The keytab path goes through the key-value credential store of
            // gss_acquire_cred_from.
            gss_key_value_element_desc element = {"keytab", keytab.c_str()};
            gss_key_value_set_desc store = {1, &element};
            major_ = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_ACCEPT,
                                           &store, &credential_, nullptr, nullptr);
            // Kerberos alone behind SPNEGO, as a Kerberos-only web server has it.
            gss_OID_set_desc kerberosOnly = {1, &kerberos};
            // The pointer comparison means the Kerberos-only restriction applies only when the
            // acceptor was built with &spnego.
            if (!GSS_ERROR(major_) && mechanism == &spnego)
                gss_set_neg_mechs(&minor, credential_, &kerberosOnly);
        } else {
            // With no keytab, credentials come from the mechanism's default sources. The NTLM
            // tests set NTLM_USER_FILE before constructing.
            major_ = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_ACCEPT,
                                      &credential_, nullptr, nullptr);
        }
    }
    ~Acceptor() {
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        if (peer_ != GSS_C_NO_NAME) gss_release_name(&minor, &peer_);
        if (credential_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential_);
    }

    // major_ starts as GSS_S_FAILURE, so an acceptor whose credential call never succeeded is
    // neither ready nor done. After accept, it holds that leg's result.
    bool ready() const { return !GSS_ERROR(major_); }
    bool done() const { return major_ == GSS_S_COMPLETE && context_ != GSS_C_NO_CONTEXT; }
    bool failed() const { return GSS_ERROR(major_); }

    // Runs one leg of the service side and returns the token to send back, which is empty when
    // there is none. The previous peer name is released first because gss_accept_sec_context
    // writes a new one into peer_.
    std::string accept(const std::string& token) {
        GssapiLibraryAllocations library;
        OM_uint32 minor = 0;
        gss_buffer_desc in = {token.size(), const_cast<char*>(token.data())};
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        if (peer_ != GSS_C_NO_NAME) gss_release_name(&minor, &peer_);
        major_ = gss_accept_sec_context(&minor, &context_, credential_, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                        &peer_, nullptr, &out, nullptr, nullptr, nullptr);
        std::string reply(static_cast<const char*>(out.value), out.length);
        gss_release_buffer(&minor, &out);
        return reply;
    }

    // Gives the authenticated name as text, or an empty string when it cannot be displayed.
    std::string peer() const {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (gss_display_name(&minor, peer_, &text, nullptr) != GSS_S_COMPLETE) return std::string();
        std::string name(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
        // gss-ntlmssp counts the terminating zero.
        if (!name.empty() && name.back() == '\0') name.pop_back();
        return name;
    }

private:
    OM_uint32 major_ = GSS_S_FAILURE;
    gss_cred_id_t credential_ = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    gss_name_t peer_ = GSS_C_NO_NAME;
};

struct Identity {
    std::wstring user, domain, password;
    // The record points into the three strings, so it is valid only while this Identity lives
    // unchanged. Its lengths count characters without a terminator.
    SEC_WINNT_AUTH_IDENTITY_W record() {
        return {user.data(),
                ULONG(user.size()),
                domain.data(),
                ULONG(domain.size()),
                password.data(),
                ULONG(password.size()),
                SEC_WINNT_AUTH_IDENTITY_UNICODE};
    }
};

// One client: credentials, then legs of the context, each taking the service's last token.
class Client {
public:
    // A null identity asks for default credentials, such as a ticket cache. held_ is set only on
    // success, so the destructor frees only a handle that was acquired.
    SECURITY_STATUS acquire(const wchar_t* package, Identity* identity) {
        SEC_WINNT_AUTH_IDENTITY_W record{};
        if (identity) record = identity->record();
        const SECURITY_STATUS status =
            AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(package), SECPKG_CRED_OUTBOUND, nullptr,
                                      identity ? &record : nullptr, nullptr, nullptr, &credentials_, nullptr);
        held_ = status == SEC_E_OK;
        return status;
    }
    ~Client() {
        if (started_) {
            EXPECT_EQ(DeleteSecurityContext(&context_), SEC_E_OK);
        }
        if (held_) {
            EXPECT_EQ(FreeCredentialsHandle(&credentials_), SEC_E_OK);
        }
    }

    // The first leg passes no context and no input. Later legs pass the context and the service's
    // token. status >= 0 covers SEC_E_OK and the SEC_I_ codes. Only then are started_ set and
    // cbBuffer bytes taken, so a failed first leg leaves nothing to delete.
    SECURITY_STATUS leg(const std::wstring& target, const std::string& input, std::string& output,
                        ULONG room = 4096) {
        std::vector<char> in(input.begin(), input.end());
        SecBuffer inBuffer = {ULONG(in.size()), SECBUFFER_TOKEN, in.data()};
        SecBufferDesc inDescription = {SECBUFFER_VERSION, 1, &inBuffer};
        std::vector<char> out(room);
        SecBuffer outBuffer = {room, SECBUFFER_TOKEN, out.data()};
        SecBufferDesc outDescription = {SECBUFFER_VERSION, 1, &outBuffer};
        ULONG attributes = 0;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &credentials_, started_ ? &context_ : nullptr, const_cast<LPWSTR>(target.c_str()),
            ISC_REQ_CONFIDENTIALITY, 0, SECURITY_NATIVE_DREP, started_ ? &inDescription : nullptr, 0,
            &context_, &outDescription, &attributes, nullptr);
        if (status >= 0) {
            started_ = true;
            output.assign(out.data(), outBuffer.cbBuffer);
        }
        return status;
    }

    // Legs until both sides are done; the final status of the client.
    SECURITY_STATUS handshake(const std::wstring& target, Acceptor& acceptor) {
        std::string toService, toClient;
        SECURITY_STATUS status = leg(target, "", toService);
        // For NTLM: the first leg gives negotiate with CONTINUE_NEEDED, and the acceptor returns
        // challenge. The second leg gives authenticate with SEC_E_OK. The next round delivers
        // authenticate, then stops on SEC_E_OK. Six rounds bound a handshake that never settles.
        for (int legs = 0; legs < 6 && status >= 0; ++legs) {
            if (!toService.empty()) {
                toClient = acceptor.accept(toService);
                toService.clear();
                // When the service refuses a token, the loop stops with the client's last status,
                // so callers must also check the acceptor.
                if (acceptor.failed()) break;
            }
            if (status == SEC_E_OK) break;
            if (status == SEC_I_CONTINUE_NEEDED) {
                EXPECT_EQ(CompleteAuthToken(&context_, nullptr), SEC_E_OK);
            }
            status = leg(target, toClient, toService);
        }
        return status;
    }

    // The members are public so tests can check started_ after a failed leg.
    CredHandle credentials_{};
    CtxtHandle context_{};
    bool held_ = false;
    bool started_ = false;
};

class SspiKerberosTest : public TestPeers::KerberosRealmTest {};

TEST_F(SspiKerberosTest, NegotiateAuthenticatesThePrincipalTheCredentialsName) {
    struct Case {
        const char* name;
        Identity identity;
        bool useTicketCache;
    };
    const Case cases[] = {
        {"password, default realm", {L"alice", L"", L"wonder land"}, false},
        {"password, realm as domain", {L"alice", L"QUARNEL.TEST", L"wonder land"}, false},
        {"the user's ticket cache", {}, true},
    };
    // Each case is copied because acquire needs a non-const Identity, since record() hands out
    // data() pointers.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // KRB5CCNAME points default credentials at a cache that already holds alice's ticket.
        if (c.useTicketCache)
            environment_.set("KRB5CCNAME", "FILE:" + realm_->ticketCache("alice", "wonder land"));
        Acceptor acceptor(&spnego, realm_->keytabPath());
        ASSERT_TRUE(acceptor.ready());
        Client client;
        ASSERT_EQ(client.acquire(L"Negotiate", c.useTicketCache ? nullptr : &c.identity), SEC_E_OK);
        EXPECT_EQ(client.handshake(L"HTTP/localhost:8080", acceptor), SEC_E_OK);
        EXPECT_TRUE(acceptor.done());
        EXPECT_EQ(acceptor.peer(), "alice@QUARNEL.TEST");
    }
}

// Negotiate falls back to NTLM when Kerberos cannot be had (where gss-ntlmssp is installed), so a bad
// password may still yield a token: what counts is that the service never accepts it.
TEST_F(SspiKerberosTest, WrongCredentialsOrTargetNeverAuthenticate) {
    struct Case {
        const char* name;
        Identity identity;
        std::wstring target;
    };
    const Case cases[] = {
        {"wrong password", {L"alice", L"", L"wrong"}, L"HTTP/localhost"},
        {"unknown user", {L"nobody", L"", L"x"}, L"HTTP/localhost"},
        {"user of another realm", {L"alice", L"ELSEWHERE.TEST", L"wonder land"}, L"HTTP/localhost"},
        {"unknown service", {L"alice", L"", L"wonder land"}, L"HTTP/elsewhere"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        Acceptor acceptor(&spnego, realm_->keytabPath());
        Client client;
        SECURITY_STATUS status = client.acquire(L"Negotiate", &c.identity);
        if (status == SEC_E_OK) status = client.handshake(c.target, acceptor);
        // Passes if either the client fails or the acceptor never completes, because a fallback
        // mechanism may still produce tokens.
        EXPECT_FALSE(status == SEC_E_OK && acceptor.done());
    }

    Identity alice{L"alice", L"", L"wonder land"};
    Client client;
    ASSERT_EQ(client.acquire(L"Negotiate", &alice), SEC_E_OK);
    std::string token;
    // A target that is not a service principal name is refused on the first leg.
    EXPECT_EQ(client.leg(L"localhost", "", token), SEC_E_TARGET_UNKNOWN) << "no service principal name";
    EXPECT_FALSE(client.started_) << "a failed first leg leaves no context";
}

TEST_F(SspiKerberosTest, WithoutTicketOrIdentityThereAreNoCredentials) {
    Client client;
    SECURITY_STATUS status = client.acquire(L"Negotiate", nullptr);
    std::string token;
    // Either step may report the missing credentials, and the test accepts SEC_E_NO_CREDENTIALS
    // from whichever one returns it.
    if (status == SEC_E_OK) status = client.leg(L"HTTP/localhost", "", token);
    EXPECT_EQ(status, SEC_E_NO_CREDENTIALS);
}

TEST_F(SspiKerberosTest, ATokenLargerThanTheBufferIsRefused) {
    Identity identity{L"alice", L"", L"wonder land"};
    Client client;
    ASSERT_EQ(client.acquire(L"Negotiate", &identity), SEC_E_OK);
    std::string token;
    // 16 bytes cannot hold the first token, so the leg fails, and started_ showing false means no
    // context was kept.
    EXPECT_EQ(client.leg(L"HTTP/localhost", "", token, 16), SEC_E_BUFFER_TOO_SMALL);
    EXPECT_FALSE(client.started_);
}

TEST(SspiTest, NtlmTakesThreeLegsWithTheDomainAndUser) {
    TestPeers::TempDir dir("sspi-ntlm");
    // Each line of the user file gives a domain, a user and a password, separated by colons.
    TestPeers::writeFile(dir.file("users"), "EXAMPLE:bob:bob's secret\n");
    TestSupport::ScopedEnvironment environment;
    environment.set("NTLM_USER_FILE", dir.file("users"));
    Acceptor acceptor(&ntlmssp, "");
    // The acceptor is not ready when GSSAPI has no NTLM mechanism, and the test is skipped then.
    if (!acceptor.ready()) GTEST_SKIP() << "no NTLM mechanism for GSSAPI (gss-ntlmssp) is installed";

    Identity identity{L"bob", L"EXAMPLE", L"bob's secret"};
    Client client;
    ASSERT_EQ(client.acquire(L"ntlm", &identity), SEC_E_OK);
    std::string negotiate, challenge, authenticate;
    // The three NTLM legs are run by hand here to check each status: negotiate, challenge, then
    // authenticate.
    ASSERT_EQ(client.leg(L"HTTP/localhost", "", negotiate), SEC_I_CONTINUE_NEEDED);
    challenge = acceptor.accept(negotiate);
    ASSERT_FALSE(acceptor.failed());
    EXPECT_EQ(client.leg(L"HTTP/localhost", challenge, authenticate), SEC_E_OK);
    acceptor.accept(authenticate);
    EXPECT_TRUE(acceptor.done());
    EXPECT_EQ(acceptor.peer(), "EXAMPLE\\bob");

    Identity wrong{L"bob", L"EXAMPLE", L"guess"};
    Acceptor second(&ntlmssp, "");
    Client impostor;
    ASSERT_EQ(impostor.acquire(L"NTLM", &wrong), SEC_E_OK);
    // The client cannot check the password itself, so it finishes with SEC_E_OK. Only the
    // service's failure on the authenticate token shows the guess was wrong.
    EXPECT_EQ(impostor.handshake(L"HTTP/localhost", second), SEC_E_OK)
        << "NTLM learns the verdict from the server";
    EXPECT_TRUE(second.failed());
}

// Handles are made and released from many threads at once; each thread's handles stay its own.
TEST(SspiTest, HandlesFromManyThreadsAtOnce) {
    TestPeers::TempDir dir("sspi-threads");
    TestPeers::writeFile(dir.file("users"), "EXAMPLE:bob:pw\n");
    TestSupport::ScopedEnvironment environment;
    environment.set("NTLM_USER_FILE", dir.file("users"));
    // This temporary acceptor only probes whether the mechanism exists.
    if (!Acceptor(&ntlmssp, "").ready())
        GTEST_SKIP() << "no NTLM mechanism for GSSAPI (gss-ntlmssp) is installed";

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads with 25 clients each make 100 clients. Each client acquires credentials, runs
    // one leg and frees its handles in its destructor. Any wrong status or empty token counts as a
    // failure.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 25; ++i) {
                Identity identity{L"bob", L"EXAMPLE", L"pw"};
                Client client;
                std::string token;
                if (client.acquire(L"NTLM", &identity) != SEC_E_OK ||
                    client.leg(L"HTTP/localhost", "", token) != SEC_I_CONTINUE_NEEDED || token.empty())
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}

TEST(SspiTest, RefusesUnknownPackagesAndHandles) {
    PSecPkgInfoW info = nullptr;
    // The package name is matched without regard to case and comes back as "Negotiate". cbMaxToken
    // is compared against a size large enough for a ticket.
    ASSERT_EQ(QuerySecurityPackageInfoW(const_cast<LPWSTR>(L"negotiate"), &info), SEC_E_OK);
    EXPECT_EQ(std::wstring(info->Name), L"Negotiate");
    EXPECT_GE(info->cbMaxToken, 12000u) << "room for a ticket with a large authorization record";
    EXPECT_EQ(FreeContextBuffer(info), SEC_E_OK);
    // A package name that is not registered is reported as not found, both by the query and by
    // AcquireCredentialsHandleW.
    EXPECT_EQ(QuerySecurityPackageInfoW(const_cast<LPWSTR>(L"Kerberos5"), &info), SEC_E_SECPKG_NOT_FOUND);

    CredHandle credentials{};
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(L"Kerberos5"), SECPKG_CRED_OUTBOUND,
                                        nullptr, nullptr, nullptr, nullptr, &credentials, nullptr),
              SEC_E_SECPKG_NOT_FOUND);

    // These values were never handed out. Every call given them, and FreeCredentialsHandle given
    // null, reports SEC_E_INVALID_HANDLE.
    CredHandle made_up{12345, 0x43524544};
    CtxtHandle context{};
    char room[64];
    SecBuffer out = {sizeof room, SECBUFFER_TOKEN, room};
    SecBufferDesc description = {SECBUFFER_VERSION, 1, &out};
    EXPECT_EQ(InitializeSecurityContextW(&made_up, nullptr, const_cast<LPWSTR>(L"HTTP/localhost"), 0, 0, 0,
                                         nullptr, 0, &context, &description, nullptr, nullptr),
              SEC_E_INVALID_HANDLE);
    EXPECT_EQ(FreeCredentialsHandle(&made_up), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(DeleteSecurityContext(&made_up), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(CompleteAuthToken(&made_up, nullptr), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(FreeCredentialsHandle(nullptr), SEC_E_INVALID_HANDLE);
}

}  // namespace
