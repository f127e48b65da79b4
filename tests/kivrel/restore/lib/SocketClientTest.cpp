// The TLS context and its trust store: a language module's certificate authorities (built for the test
// with its own CA), the system bundle, expired certificates, and the holder's users and shutdown.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/SocketClient.h"
#include "quarnel/address.h"
#include "quarnel/iomanager.h"
#include "quarnel/socket.h"
#include "quarnel/streams/socket.h"
#include "quarnel/streams/ssl.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/resource_module.h"
#include "support/run_on_fiber.h"
#include "support/scoped_environment.h"
#include "support/test_ca.h"
#include "support/tls_peers.h"

namespace {

size_t storeSize(SSL_CTX* context) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))); }

class SocketClientTest : public ::testing::Test {
protected:
    void SetUp() override { env_.set("LANG", "C"); }
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    // A language module in <dir>/ja holding the script, made the program's module.
    void useModule(const std::string& script) {
        ASSERT_EQ(TestPeers::runShell(dir_.path(), "mkdir -p ja"), 0);
        ASSERT_FALSE(TestPeers::buildResourceModule(dir_.file("ja"), script).empty());
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(dir_.path()));
        ASSERT_NE(ResourcesHelper::getModule(), nullptr);
    }

    // Connects to the loopback server on a fiber and runs the TLS handshake with verification on.
    void handshake(SSL_CTX* context, uint16_t port) {
        Quarnel::IOManager io(1);
        TestSupport::runOnFiber(io, std::chrono::seconds(60), [&] {
            std::vector<Quarnel::Address::ptr> addresses =
                Quarnel::Address::lookup("127.0.0.1:" + std::to_string(port));
            Quarnel::Socket::ptr socket = addresses.at(0)->createSocket(io);
            socket->connect(*addresses[0]);
            auto tls = std::make_shared<Quarnel::SSLStream>(std::make_shared<Quarnel::SocketStream>(socket), true,
                                                            true, context);
            tls->serverNameIndication("localhost");
            tls->connect();
            tls->verifyPeerCertificate("localhost");
            tls->close();
        });
    }

    TestPeers::TempDir dir_{"socket-client-test"};
    TestSupport::ScopedEnvironment env_;
};

TEST_F(SocketClientTest, TrustsTheModulesAuthorityAndNoOther) {
    TestPeers::TestCertificateAuthority ca;
    ASSERT_EQ(TestPeers::runShell(dir_.path(), "mkdir -p ja && cp '" + ca.certPath() + "' ja/ca.pem"), 0);
    useModule("CACERTS X509 \"ca.pem\"\n");
    std::unique_ptr<SocketClient> client(SocketClient::get(true, L"X509"));
    ASSERT_NE(client->context(), nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(client->context()), TLS1_2_VERSION);

    const TestPeers::IssuedCertificate issued = ca.issue("server", TestPeers::loopbackServerRequest());
    TestPeers::OpenSSLServerPeer trusted(AF_INET, issued.certPath, issued.keyPath);
    EXPECT_NO_THROW(handshake(client->context(), trusted.port()));

    TestPeers::TestCertificateAuthority other("Other Test CA");
    const TestPeers::IssuedCertificate foreign = other.issue("server", TestPeers::loopbackServerRequest());
    TestPeers::OpenSSLServerPeer untrusted(AF_INET, foreign.certPath, foreign.keyPath);
    EXPECT_THROW(handshake(client->context(), untrusted.port()), Quarnel::CertificateVerificationException);
}

// The module the demo builds for its own CA: every text of the shipped one, and that CA trusted.
TEST_F(SocketClientTest, DemoModuleWithItsOwnAuthority) {
    TestPeers::TestCertificateAuthority ca;
    std::string output;
    ASSERT_EQ(TestPeers::runCommand({std::string(ULVO_SOURCE_DIR) + "/scripts/build-resource-module",
                                     dir_.file("ja/Kivrel.dll.mui"), ca.certPath()},
                                    &output),
              0)
        << output;
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(dir_.path()));
    EXPECT_EQ(ResourcesHelper::loadTitle(), L"Ulvo Oxbrae");
    std::unique_ptr<SocketClient> client(SocketClient::get(true, L"X509"));
    const TestPeers::IssuedCertificate issued = ca.issue("server", TestPeers::loopbackServerRequest());
    TestPeers::OpenSSLServerPeer server(AF_INET, issued.certPath, issued.keyPath);
    EXPECT_NO_THROW(handshake(client->context(), server.port()));
}

TEST_F(SocketClientTest, WithoutCacertsNothingOfTheModuleIsTrusted) {
    TestPeers::TestCertificateAuthority ca;
    useModule("STRINGTABLE\nBEGIN\n 103 \"x\"\nEND\n");
    TestSupport::CapturedLog log("restore:socketclient");
    std::unique_ptr<SocketClient> client(SocketClient::get(true, L"X509"));
    // The context stays, with nothing trusted.
    ASSERT_NE(client->context(), nullptr);
    EXPECT_EQ(storeSize(client->context()), 0u);
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "Failed trusted certificate load, phase 1"));
    const TestPeers::IssuedCertificate issued = ca.issue("server", TestPeers::loopbackServerRequest());
    TestPeers::OpenSSLServerPeer server(AF_INET, issued.certPath, issued.keyPath);
    EXPECT_THROW(handshake(client->context(), server.port()), Quarnel::CertificateVerificationException);
}

TEST_F(SocketClientTest, CertificatesAndRevocationListsOfTheResourceAllCount) {
    const char* script =
        "set -e\n"
        "printf '[ca]\\ndefault_ca = d\\n[d]\\ndatabase = index.txt\\ncrlnumber = crlnumber\\n"
        "default_md = sha256\\ndefault_crl_days = 30\\n' > ca.cnf\n"
        ": > index.txt; echo 01 > crlnumber\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=Revoking -days 10 2>/dev/null\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout k2.pem -out c2.pem -subj /CN=Second -days 10 2>/dev/null\n"
        "openssl ca -config ca.cnf -gencrl -keyfile k.pem -cert c.pem -out crl.pem 2>/dev/null\n"
        "mkdir -p ja && cat c.pem c2.pem crl.pem > ja/bundle.pem\n";
    std::string output;
    ASSERT_EQ(TestPeers::runShell(dir_.path(), script, &output), 0) << output;
    // No system certificates, so that the store holds the resource's alone.
    env_.set("SSL_CERT_FILE", "/nonexistent");
    useModule("CACERTS X509 \"bundle.pem\"\n");
    SocketClient client;
    client.initialize(L"X509");
    ASSERT_NE(client.context(), nullptr);
    EXPECT_GE(storeSize(client.context()), 3u);
    X509_STORE* store = SSL_CTX_get_cert_store(client.context());
    size_t certificates = 0, crls = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(X509_STORE_get0_objects(store), i);
        certificates += X509_OBJECT_get_type(object) == X509_LU_X509;
        crls += X509_OBJECT_get_type(object) == X509_LU_CRL;
    }
    EXPECT_GE(certificates, 2u);
    EXPECT_EQ(crls, 1u);
}

// The store holds exactly the module's authorities and the system bundle's certificates valid today,
// counted here by another program.
TEST_F(SocketClientTest, StoreCountedAgainstTheSystemBundle) {
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (TestPeers::runShell("/", "test -s " + bundle) != 0)
        GTEST_SKIP() << "no system bundle at " << bundle;
    env_.unset("SSL_CERT_FILE");
    ResourcesHelper::createInstance(L"ja");
    ASSERT_NE(ResourcesHelper::getModule(), nullptr);
    std::string pem;
    ASSERT_TRUE(SocketClient::loadTrustedCertificates(L"X509", pem));
    TestPeers::writeFile(dir_.file("module.pem"), pem);
    const std::string count =
        "import datetime, sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "now = datetime.datetime.utcnow()\n"
        "seen = set()\n"
        "for path, check in ((sys.argv[1], False), (sys.argv[2], True)):\n"
        "    for c in x509.load_pem_x509_certificates(open(path, 'rb').read()):\n"
        "        if not check or c.not_valid_before < now < c.not_valid_after:\n"
        "            seen.add(c.fingerprint(hashes.SHA256()))\n"
        "print(len(seen))\n";
    TestPeers::writeFile(dir_.file("count.py"), count);
    std::string output;
    ASSERT_EQ(TestPeers::runCommand({"python3", "-W", "ignore", dir_.file("count.py"), dir_.file("module.pem"), bundle},
                                    &output),
              0)
        << output;
    SocketClient client;
    EXPECT_TRUE(client.initialize(L"X509"));
    EXPECT_EQ(storeSize(client.context()), std::stoul(output));
}

TEST_F(SocketClientTest, ExpiredCertificatesAreLeftOutWithOneWarningEach) {
    TestPeers::TestCertificateAuthority ca;
    TestPeers::CertificateRequest expired;
    expired.commonName = "expired.test";
    expired.expired = true;
    const TestPeers::IssuedCertificate old = ca.issue("old", expired);
    const std::string bundle = dir_.file("bundle.pem");
    ASSERT_EQ(TestPeers::runShell(dir_.path(), "cat '" + ca.certPath() + "' '" + old.certPath + "' '" +
                                                   ca.certPath() + "' > bundle.pem && echo trailing text >> bundle.pem"),
              0);
    TestSupport::CapturedLog log("restore:socketclient");
    EXPECT_EQ(SocketClient::readCertificateBundle(bundle).size(), 2u);
    EXPECT_EQ(log.count(Quarnel::WARN, "Encoutered an expired certificate. Issued to : 'expired.test', Validity is "
                                       "from : 'Jan  1 00:00:00 2020 GMT', to : 'Dec 31 00:00:00 2020 GMT' "),
              1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(SocketClient::readCertificateBundle(dir_.file("missing.pem")).empty());
}

TEST(SocketClientHolder, UsersAndShutdown) {
    auto owned = std::make_unique<SocketClient>();
    SocketClient& client = *owned;
    EXPECT_FALSE(client.acquire());
    client.initialize(L"X509");
    ASSERT_NE(client.context(), nullptr);
    ASSERT_TRUE(client.acquire());
    ASSERT_TRUE(client.acquire());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.release();
    });
    const auto start = std::chrono::steady_clock::now();
    client.shutdown(false);
    // Far below the 15-second limit: the release ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    releaser.join();
    EXPECT_EQ(client.context(), nullptr);
    EXPECT_FALSE(client.acquire());
    client.release();  // no context: nothing to count down
    // The users of the freed context went with it: deleting the holder does not wait for them.
    const auto deleting = std::chrono::steady_clock::now();
    owned.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - deleting, std::chrono::seconds(10));
}

// The last user's release wakes the shutdown of a holder that is being deleted: the release must be done
// with the holder (its condition variable above all) before the shutdown can return and the holder go.
TEST(SocketClientHolder, LastReleaseIsDoneBeforeTheShutdownItWokeDeletesTheHolder) {
    for (int round = 0; round < 20; ++round) {
        auto* client = new SocketClient;
        client->initialize(L"X509");
        ASSERT_TRUE(client->acquire());
        std::thread releaser([client] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            client->release();
        });
        delete client;  // its shutdown waits for the release
        releaser.join();
    }
}

// In a child process: the final shutdown is for good, and later tests of this program share the holder.
TEST(SocketClientHolder, OneSharedHolderAndFreshOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SocketClient* shared = SocketClient::get(false, L"X509");
            if (SocketClient::get(false, L"OTHER") != shared) _exit(1);
            std::unique_ptr<SocketClient> a(SocketClient::get(true, L"X509"));
            std::unique_ptr<SocketClient> b(SocketClient::get(true, L"X509"));
            if (a.get() == b.get() || a.get() == shared) _exit(2);
            SocketClient::destroyInstance();
            // Work still running at the end gets no context, and no new holder is made for it.
            SocketClient* late = SocketClient::get(false, L"X509");
            if (late->context() || late->acquire() || SocketClient::get(false, L"X509") != late) _exit(3);
            // OpenSSL still works after the final shutdown.
            std::unique_ptr<SocketClient> after(SocketClient::get(true, L"X509"));
            _exit(after->context() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
