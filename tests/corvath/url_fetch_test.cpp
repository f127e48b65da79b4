// The key manager's fetches of service locations through the broker chain, against the fake service:
// a customer key blob and single-sign-on replies from the service's own host over https, and every other
// location refused before anything is sent.

#include "corvath/account_service_fixture.h"
#include "corvath/key_manager.h"
#include "corvath/test_support.h"
#include "corvath/url_fetch.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"

using Corvath::KeyManager;
using CorvathTest::AccountServiceTest;

namespace {

// A key blob under the first built-in blob key, enciphered by openssl enc -bf-cbc.
std::string makeBlob(const std::string& key) {
    // Eight random bytes become the CBC IV: they go to openssl hex-encoded and are also written at
    // the front of the blob.
    const std::string iv = CorvathTest::randomBytes(8, 77);
    TestPeers::TempDir dir("account-blob");
    TestPeers::writeFile(dir.file("in"), key);
    std::string output;
    // Blowfish comes from OpenSSL's legacy provider, so it is loaded with the default provider
    // beside it. -K takes the first 16 bytes of the first built-in blob key as a raw key, so no
    // password derivation is involved. A non-zero exit status fails the expectation and prints the
    // command's captured output.
    EXPECT_EQ(TestPeers::runCommand({"openssl", "enc", "-bf-cbc", "-provider", "legacy", "-provider", "default", "-K",
                                     CorvathTest::hex(CorvathTest::testBuiltinKeys().blob[0].substr(0, 16)), "-iv",
                                     CorvathTest::hex(iv), "-in", dir.file("in"), "-out", dir.file("out")},
                                    &output),
              0)
        << output;
    // The blob is the IV, then the SHA-1 digest of the plain key, then the ciphertext. For the
    // 56-byte key below that is 8 + 20 + 64 bytes, because openssl's padding adds a full 8-byte
    // block to a 56-byte input. The decrypted() and key() checks show the key manager reads this
    // layout back.
    return iv + Quarnel::sha1Digest(key) + TestPeers::readFile(dir.file("out"));
}

}  // namespace

// Adds to the account-service fixture a fetcher bound to account 42 and a helper for absolute URLs
// on the fake.
class ServiceFetchTest : public AccountServiceTest {
protected:
    // Fetches through the chain with the account's credentials, as the customer key is fetched.
    Corvath::UrlFetcher fetcher() const { return Corvath::serviceUrlFetcher(accountBroker(42), {base()}); }

    std::string at(const std::string& path, const std::string& host = "localhost") const {
        return base(host).toString() + path;
    }
};

TEST_F(ServiceFetchTest, CustomerKeyFromTheServiceHost) {
    // 56 random bytes serve as the customer key.
    const std::string key = CorvathTest::randomBytes(56, 5);
    // The blob is a file of the fake.
    std::string config = serviceConfig();
    // Inserting before the last '}' adds a "files" member to the config's top-level object and
    // leaves the rest of serviceConfig() as it was. /keys/gone answers 404.
    config.insert(config.rfind('}'), R"(, "files": {"/keys/ckey": {"base64": ")" + Quarnel::base64encode(makeBlob(key)) +
                                         R"("}, "/keys/gone": {"status": 404}})");
    configure(config);
    KeyManager::KeyBlob blob;
    run([&] { blob = KeyManager::loadCustomerKey(fetcher(), at("/keys/ckey")); });
    ASSERT_TRUE(blob.decrypted());
    EXPECT_EQ(blob.key(), key);
    // Exactly one request reached the fake, with no challenge round-trip, and the path arrived
    // unchanged.
    const CorvathTest::RecordedRequest sent = onlyRecord();
    EXPECT_EQ(sent.path, "/keys/ckey");
    // The service's own host: the account's credentials may go there.
    EXPECT_EQ(sent.user, std::string("42 ") + CorvathTest::kUser);

    configure(config);
    // A 404 is a plain failure of the load: decrypted() is false and nothing at all is logged
    // under the key manager's category.
    TestSupport::CapturedLog quiet("corvath:keymanager");
    run([&] { blob = KeyManager::loadCustomerKey(fetcher(), at("/keys/gone")); });
    EXPECT_FALSE(blob.decrypted());
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(ServiceFetchTest, OtherLocationsAreRefusedBeforeAnythingIsSent) {
    configure(serviceConfig());
    // The https service's own port, reused below with the http scheme so that only the scheme
    // differs.
    const std::string port = std::to_string(base().authority.port);
    // Six refusals: another host, plain http, an https port with no listener, a file URL, a bare
    // path, and a host with a space in it.
    for (const std::string& location :
         {at("/keys/ckey", "127.0.0.1"), "http://localhost:" + port + "/keys/ckey",
          "https://localhost:" + std::to_string(TestPeers::freeLoopbackPort(AF_INET)) + "/keys/ckey",
          std::string("file:///etc/hosts"), std::string("/etc/hosts"), std::string("https://local host/x")}) {
        SCOPED_TRACE(location);
        // A fresh log for each location, so each refusal must log its own error.
        TestSupport::CapturedLog log("corvath:keymanager");
        KeyManager::KeyBlob blob;
        run([&] { blob = KeyManager::loadCustomerKey(fetcher(), location); });
        EXPECT_FALSE(blob.decrypted());
        EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not load customer key from url")) << log.lines().size();
        // No request reached the fake for any of them.
        EXPECT_TRUE(records().empty());
    }
}

TEST_F(ServiceFetchTest, AnAnswerRedirectedFromElsewhereIsRefused) {
    std::string config = serviceConfig("/keys/moved", R"("status": 302, "headers": {"Location": ")" +
                                                          at("/keys/ckey", "127.0.0.1") + "\"}");
    // The target holds a valid blob, so a refusal is the only reason the load can fail.
    config.insert(config.rfind('}'), R"(, "files": {"/keys/ckey": {"base64": ")" +
                                         Quarnel::base64encode(makeBlob(std::string(56, 'k'))) + "\"}}");
    configure(config);
    TestSupport::CapturedLog log("corvath:keymanager");
    KeyManager::KeyBlob blob;
    run([&] { blob = KeyManager::loadCustomerKey(fetcher(), at("/keys/moved")); });
    EXPECT_FALSE(blob.decrypted());
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "Refused to fetch"));
    const std::vector<CorvathTest::RecordedRequest> sent = records();
    // The redirect is followed and the fake records both requests, yet the answer from the other
    // origin is refused.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].user, std::string("42 ") + CorvathTest::kUser);
    // The redirect's target, another origin, got no credentials.
    EXPECT_TRUE(sent[1].header("Authorization").empty());
}

TEST_F(ServiceFetchTest, SignOnRepliesFromTheServiceHost) {
    std::string config = serviceConfig("/sso/cut", R"("cut": "body", "body": "{\"oauth_token\": \"abcdef\"}")");
    config.insert(config.rfind('}'),
                  R"(, "files": {"/sso/ok": {"json": {"ulvo_user_email": "ann@example.com", "oauth_token": "t0k"}},
                                 "/sso/code": {"text": "{\"error\": \"ZOAU0001\"}"},
                                 "/sso/failed": {"status": 500, "text": "no"}})");
    // broker() carries no account, so the sign-on fetch sends no Authorization header, as checked
    // below.
    const Corvath::UrlFetcher plain = Corvath::serviceUrlFetcher(broker(), {base()});
    std::map<std::string, std::string> reply;

    configure(config);
    run([&] { reply = KeyManager::getSSOTokenFromUrl(plain, at("/sso/ok")); });
    // Both members of the JSON object come back as map entries.
    EXPECT_EQ(reply, (std::map<std::string, std::string>{{"oauth_token", "t0k"}, {"ulvo_user_email", "ann@example.com"}}));
    EXPECT_TRUE(onlyRecord().header("Authorization").empty());

    run([&] { reply = KeyManager::getSSOTokenFromUrl(plain, at("/sso/code")); });
    // A reply with an "error" member comes back as the single entry "VantryError".
    EXPECT_EQ(reply, (std::map<std::string, std::string>{{"VantryError", "ZOAU0001"}}));

    struct Failure {
        std::string url;
        bool refused;
    } failures[] = {{at("/sso/failed"), false}, {at("/sso/cut"), false}, {at("/sso/ok", "127.0.0.1"), true},
                    {"http" + at("/sso/ok").substr(5), true}};
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.url);
        configure(config);
        TestSupport::CapturedLog log("corvath:keymanager");
        EXPECT_EQ(outcome([&] { KeyManager::getSSOTokenFromUrl(plain, failure.url); }),
                  failure.refused ? "refused" : "failed");
        EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not get SSO Token"));
        // Refused locations send nothing. A 500 and a cut body each cost exactly one request.
        EXPECT_EQ(records().size(), failure.refused ? 0u : 1u);
    }
}
