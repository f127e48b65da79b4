// The TLS stream against real servers on loopback: nginx with a certificate authority made by openssl, and
// openssl s_server for the corner cases. Sockets here are blocking (no I/O manager); the fiber paths are
// covered by the socket tests.

#include "quarnel/streams/ssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/exception/get_error_info.hpp>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "quarnel/address.h"
#include "quarnel/iomanager.h"
#include "quarnel/socket.h"
#include "quarnel/streams/socket.h"
#include "quarnel/streams/timeout.h"
#include "support/run_on_fiber.h"
#include "support/test_ca.h"
#include "support/tls_peers.h"

using namespace Quarnel;
using namespace TestPeers;

namespace {

// One certificate authority and its certificates for the whole suite: openssl takes a while to make them.
struct Certificates {
    TestCertificateAuthority ca;
    TestCertificateAuthority otherCa{"Quarnel Other CA"};
    IssuedCertificate server = ca.issue("server", loopbackServerRequest());
    IssuedCertificate expired = ca.issue("expired", [] {
        CertificateRequest r = loopbackServerRequest();
        r.expired = true;
        return r;
    }());
    IssuedCertificate selfSigned = ca.selfSigned("self", loopbackServerRequest());
    IssuedCertificate unknownAuthority = otherCa.issue("foreign", loopbackServerRequest());
};

Certificates& certificates() {
    static Certificates c;  // its folders go at exit
    return c;
}

std::shared_ptr<SSL_CTX> clientContext(const std::string& caPath) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), caPath.c_str(), nullptr), 1);
    return ctx;
}

Stream::ptr tcp(int family, uint16_t port) {
    std::vector<Address::ptr> addresses =
        Address::lookup(std::string(family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port));
    Socket::ptr socket = addresses.at(0)->createSocket();
    socket->connect(*addresses[0]);
    return std::make_shared<SocketStream>(socket);
}

std::string readAll(Stream& stream) {
    std::string all;
    char buf[65536];
    while (size_t n = stream.read(buf, sizeof(buf))) all.append(buf, n);
    return all;
}

void writeAll(Stream& stream, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) done += stream.write(text.data() + done, text.size() - done);
    stream.flush();
}

long verifyResultOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CertificateVerificationException& e) {
        return e.verifyResult;
    }
    return X509_V_OK;
}

// Writing to an ended connection never reports 0 bytes taken (a caller looping for the rest would spin):
// each write takes bytes or throws, and before long one throws.
void expectWritesFailInTheEnd(Stream& stream) {
    try {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_GT(stream.write("data", 4), 0u);
            stream.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "writes to an ended connection kept succeeding";
    } catch (const UnexpectedEofException&) {
    } catch (const SocketException&) {
    }
}

const char* apiOf(const boost::exception& e) {
    const char* const* api = boost::get_error_info<boost::errinfo_api_function>(e);
    return api ? *api : "";
}

}  // namespace

TEST(SSLStream, DownloadsFromNginxOverIPv4AndIPv6WithChecks) {
    Certificates& c = certificates();
    NginxPeer::Options options;
    options.certPath = c.server.certPath;
    options.keyPath = c.server.keyPath;
    NginxPeer nginx(options);
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    writeFile(nginx.root() + "/file.bin", body);
    auto ctx = clientContext(c.ca.certPath());

    for (int family : {AF_INET, AF_INET6}) {
        const std::string host = family == AF_INET ? "127.0.0.1" : "::1";
        auto ssl = std::make_shared<SSLStream>(tcp(family, nginx.httpsPort()), true, true, ctx.get());
        ssl->serverNameIndication("localhost");
        ssl->connect();
        ssl->verifyPeerCertificate();
        ssl->verifyPeerCertificate(host);
        ssl->verifyPeerCertificate("[" + host + "]");
        ssl->verifyPeerCertificate("localhost");
        ssl->verifyPeerCertificate("LOCALHOST");  // DNS names compare without case
        EXPECT_EQ(verifyResultOf([&] { ssl->verifyPeerCertificate("otherhost"); }), X509_V_ERR_APPLICATION_VERIFICATION);
        EXPECT_EQ(verifyResultOf([&] { ssl->verifyPeerCertificate("127.0.0.2"); }), X509_V_ERR_APPLICATION_VERIFICATION);
        // An empty host name is never a pass.
        EXPECT_EQ(verifyResultOf([&] { ssl->verifyPeerCertificate(""); }), X509_V_ERR_APPLICATION_VERIFICATION);

        writeAll(*ssl, "GET /file.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        std::string response = readAll(*ssl);
        ASSERT_GT(response.size(), body.size()) << family;
        EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_TRUE(response.compare(response.size() - body.size(), body.size(), body) == 0) << family;
        ssl->close();
    }
}

TEST(SSLStream, RefusesPeersThatDoNotVerify) {
    Certificates& c = certificates();
    auto ctx = clientContext(c.ca.certPath());
    struct Case {
        const IssuedCertificate* certificate;
        long expected;
    } cases[] = {
        {&c.expired, X509_V_ERR_CERT_HAS_EXPIRED},
        {&c.selfSigned, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {&c.unknownAuthority, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const Case& k : cases) {
        OpenSSLServerPeer server(AF_INET, k.certificate->certPath, k.certificate->keyPath);
        // Verification is on by default: the handshake completes, then connect judges the result. (The
        // server serves one connection at a time: each stream goes before the next comes.)
        {
            SSLStream checked(tcp(AF_INET, server.port()), true, true, ctx.get());
            EXPECT_EQ(verifyResultOf([&] { checked.connect(); }), k.expected);
        }

        // Turned off explicitly, the connection is made; the explicit check still fails.
        SSLStream unchecked(tcp(AF_INET, server.port()), true, true, ctx.get());
        unchecked.setVerifyPeer(false);
        unchecked.connect();
        EXPECT_EQ(verifyResultOf([&] { unchecked.verifyPeerCertificate(); }), k.expected);
        unchecked.close();
    }
}

TEST(SSLStream, HandshakeFailuresNameTheCall) {
    Certificates& c = certificates();
    auto ctx = clientContext(c.ca.certPath());

    // A server that speaks only TLS 1.3 refuses a client that offers at most TLS 1.2.
    OpenSSLServerPeer refusing(AF_INET6, c.server.certPath, c.server.keyPath, {"-www", "-tls1_3"});
    auto oldClient = clientContext(c.ca.certPath());
    SSL_CTX_set_max_proto_version(oldClient.get(), TLS1_2_VERSION);
    SSLStream refused(tcp(AF_INET6, refusing.port()), true, true, oldClient.get());
    try {
        refused.connect();
        FAIL() << "handshake succeeded";
    } catch (const OpenSSLException& e) {
        EXPECT_STREQ(apiOf(e), "SSL_connect");
        EXPECT_NE(std::string(e.what()).find("alert"), std::string::npos) << e.what();
    }

    // A peer that reads the greeting and closes ends the handshake early: an unexpected end, not a success.
    Socket listener(AF_INET, SOCK_STREAM, 0);
    std::vector<Address::ptr> any = Address::lookup("127.0.0.1:0");
    ASSERT_EQ(::bind(listener.handle(), any[0]->socketAddress(), any[0]->socketAddressLength()), 0);
    ASSERT_EQ(::listen(listener.handle(), 4), 0);
    const uint16_t port = std::static_pointer_cast<IPAddress>(listener.localAddress())->port();
    std::thread closer([&] {
        SOCKET peer = ::accept(listener.handle(), nullptr, nullptr);
        char greeting[4096];
        WSABUF in{sizeof(greeting), greeting};
        DWORD received = 0, flags = 0;
        WSARecv(peer, &in, 1, &received, &flags, nullptr, nullptr);
        closesocket(peer);
    });
    SSLStream cut(tcp(AF_INET, port), true, true, ctx.get());
    try {
        cut.connect();
        FAIL() << "handshake succeeded";
    } catch (const UnexpectedEofException& e) {
        EXPECT_STREQ(apiOf(e), "SSL_connect");
    }
    closer.join();
}

TEST(SSLStream, EndsOfTheConnection) {
    Certificates& c = certificates();
    auto ctx = clientContext(c.ca.certPath());

    // A server that dies ends the connection without a TLS close: read gives the end of data.
    {
        OpenSSLServerPeer server(AF_INET, c.server.certPath, c.server.keyPath, {"-www"});
        SSLStream ssl(tcp(AF_INET, server.port()), true, true, ctx.get());
        ssl.connect();
        // Once the server has read the handshake's end, its death closes the connection in order.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.kill();
        char buf[64];
        EXPECT_EQ(ssl.read(buf, sizeof(buf)), 0u);
        expectWritesFailInTheEnd(ssl);
    }
    // A server that answers and closes with close_notify: read gives the end of data too.
    {
        OpenSSLServerPeer server(AF_INET, c.server.certPath, c.server.keyPath, {"-www"});
        SSLStream ssl(tcp(AF_INET, server.port()), true, true, ctx.get());
        ssl.connect();
        writeAll(ssl, "GET / HTTP/1.0\r\n\r\n");
        std::string page = readAll(ssl);
        EXPECT_NE(page.find("HTTP/1.0 200"), std::string::npos);
        expectWritesFailInTheEnd(ssl);
    }
}

TEST(SSLStream, StaleErrorsOfOtherUsersDoNotFailTheNextCall) {
    Certificates& c = certificates();
    auto ctx = clientContext(c.ca.certPath());
    OpenSSLServerPeer server(AF_INET, c.server.certPath, c.server.keyPath, {"-www"});
    SSLStream ssl(tcp(AF_INET, server.port()), true, true, ctx.get());
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ssl.connect();
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    writeAll(ssl, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(readAll(ssl).find("HTTP/1.0 200"), std::string::npos);
    EXPECT_EQ(ERR_peek_error(), 0u);  // nothing is left behind for the thread's next user
}

TEST(SSLStream, OwnContextTrustsTheSystemStoreOnly) {
    Certificates& c = certificates();
    OpenSSLServerPeer server(AF_INET, c.server.certPath, c.server.keyPath, {"-www"});
    SSLStream ssl(tcp(AF_INET, server.port()));
    EXPECT_EQ(verifyResultOf([&] { ssl.connect(); }), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(SSLStream, HostNameRulesFollowTheCertificatesNames) {
    Certificates& c = certificates();
    auto ctx = clientContext(c.ca.certPath());
    // A refusal's text says what the certificate lacked, in the order names are looked for: DNS names,
    // then the subject's commonName.
    struct Case {
        CertificateRequest request;
        const char* host;
        const char* refusal;  // null: accepted
    } cases[] = {
        {{"a.b.c", {"a.b.c"}, {}, false}, "a.b.c", nullptr},
        {{"x", {"*.b.c"}, {}, false}, "a.b.c", nullptr},
        {{"x", {"*.b.c"}, {}, false}, "A.B.C", nullptr},
        {{"x", {"*.c"}, {}, false}, "a.b.c", "No Matching Common Name"},
        {{"x", {"*.a.b.c"}, {}, false}, "a.b.c", "No Matching Common Name"},
        {{"x", {"*.b.c"}, {}, false}, "x.a.b.c", "No Matching Common Name"},
        {{"a.b.c", {}, {}, false}, "a.b.c", nullptr},  // commonName when there is no DNS name
        {{"a.b.c", {"other.b.c"}, {}, false},
         "a.b.c",
         "No Matching Common Name"},  // DNS names present: commonName not used
        {{"", {"other.b.c"}, {}, false}, "a.b.c", "No Common Name"},
        {{"", {}, {}, false}, "a.b.c", "No Common Name"},                  // neither
        {{"a.b.c", {"a.b.c"}, {}, false}, "", "No Matching Common Name"},  // no host: nothing can match
    };
    int i = 0;
    for (const Case& k : cases) {
        IssuedCertificate cert = c.ca.issue("host" + std::to_string(i++), k.request);
        OpenSSLServerPeer server(AF_INET, cert.certPath, cert.keyPath, {"-www"});
        SSLStream ssl(tcp(AF_INET, server.port()), true, true, ctx.get());
        ssl.connect();
        try {
            ssl.verifyPeerCertificate(k.host);
            EXPECT_EQ(k.refusal, nullptr) << k.host << " against " << k.request.commonName;
        } catch (const CertificateVerificationException& e) {
            EXPECT_STREQ(e.what(), k.refusal ? k.refusal : "(accepted)")
                << k.host << " against " << k.request.commonName;
            EXPECT_EQ(e.verifyResult, X509_V_ERR_APPLICATION_VERIFICATION);
        }
    }
}

// A parent that counts the closes that reach it.
class CloseCountingStream : public FilterStream {
public:
    explicit CloseCountingStream(Stream::ptr parent) : FilterStream(std::move(parent), true) {}
    size_t read(void* buffer, size_t length) override { return parent()->read(buffer, length); }
    size_t write(const void* buffer, size_t length) override { return parent()->write(buffer, length); }
    void close(CloseType type) override {
        ++closes;
        FilterStream::close(type);
    }
    int closes = 0;
};

TEST(SSLStream, CloseReachesTheParentOnlyWhenItOwnsIt) {
    Certificates& c = certificates();
    auto ctx = clientContext(c.ca.certPath());
    OpenSSLServerPeer server(AF_INET, c.server.certPath, c.server.keyPath, {"-www"});
    for (bool own : {false, true}) {
        auto parent = std::make_shared<CloseCountingStream>(tcp(AF_INET, server.port()));
        SSLStream ssl(parent, true, own, ctx.get());
        ssl.connect();
        ssl.close();
        EXPECT_EQ(parent->closes, own ? 1 : 0) << own;
        parent->close(Stream::BOTH);
    }
}

// On an I/O manager: a server that accepts the connection and never answers the greeting stalls the
// handshake; a time-limited parent ends it, and so does a cancellation from another fiber.
TEST(SSLStream, StalledHandshakeEndsByTimeOutOrCancellation) {
    Certificates& c = certificates();
    auto ctx = clientContext(c.ca.certPath());
    IOManager io(2);
    // A listening socket that nobody accepts from: the kernel completes the TCP handshake, the TLS one
    // gets no answer.
    Socket listener(AF_INET, SOCK_STREAM, 0);
    std::vector<Address::ptr> any = Address::lookup("127.0.0.1:0");
    ASSERT_EQ(::bind(listener.handle(), any[0]->socketAddress(), any[0]->socketAddressLength()), 0);
    ASSERT_EQ(::listen(listener.handle(), 8), 0);
    Address::ptr address = listener.localAddress();

    auto onFiber = [&io](const std::function<void()>& f) {
        TestSupport::runOnFiber(io, std::chrono::seconds(30), f);
    };

    onFiber([&] {
        Socket::ptr socket = address->createSocket(io);
        socket->connect(*address);
        auto limited = std::make_shared<TimeoutStream>(std::make_shared<SocketStream>(socket), io);
        limited->setReadTimeout(200000);
        SSLStream ssl(limited, true, true, ctx.get());
        EXPECT_THROW(ssl.connect(), TimedOutException);
    });
    onFiber([&] {
        Socket::ptr socket = address->createSocket(io);
        socket->connect(*address);
        auto ssl = std::make_shared<SSLStream>(std::make_shared<SocketStream>(socket), true, true, ctx.get());
        io.registerTimer(100000, [ssl] { ssl->cancelRead(); });
        try {
            ssl->connect();
            ADD_FAILURE() << "a stalled handshake completed";
        } catch (const OperationAbortedException& e) {
            EXPECT_STREQ(apiOf(e), "WSARecv");
        }
    });
}

// One fiber writes while another reads the same TLS stream, on different threads of an I/O manager: the
// server sends each line back reversed.
TEST(SSLStream, ReadsAndWritesAtOnceFromTwoFibers) {
    Certificates& c = certificates();
    auto ctx = clientContext(c.ca.certPath());
    OpenSSLServerPeer server(AF_INET, c.server.certPath, c.server.keyPath, {"-rev"});
    IOManager io(3);
    const int kLines = 2000;
    std::promise<std::string> readDone;
    std::promise<void> writeDone;
    io.schedule([&] {
        try {
            std::vector<Address::ptr> to = Address::lookup("127.0.0.1:" + std::to_string(server.port()));
            Socket::ptr socket = to[0]->createSocket(io);
            socket->connect(*to[0]);
            auto ssl = std::make_shared<SSLStream>(std::make_shared<SocketStream>(socket), true, true, ctx.get());
            ssl->connect();
            io.schedule([&, ssl] {
                try {
                    for (int i = 0; i < kLines; ++i) writeAll(*ssl, "line " + std::to_string(i) + "\n");
                    writeDone.set_value();
                } catch (...) {
                    writeDone.set_exception(std::current_exception());
                }
            });
            std::string got;
            char buf[4096];
            size_t lines = 0;
            while (lines < static_cast<size_t>(kLines)) {
                size_t n = ssl->read(buf, sizeof(buf));
                if (n == 0) break;
                got.append(buf, n);
                lines = static_cast<size_t>(std::count(got.begin(), got.end(), '\n'));
            }
            readDone.set_value(got);
        } catch (...) {
            readDone.set_exception(std::current_exception());
        }
    });
    auto written = writeDone.get_future();
    auto read = readDone.get_future();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(written.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    written.get();
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
        std::string line = "line " + std::to_string(i);
        expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    EXPECT_EQ(read.get(), expected);
}

// Connections made at once from several threads share one context, as the brokers' connections do: each
// handshake, its checks and a download succeed, and (under ThreadSanitizer) nothing of ours races on the
// context.
TEST(SSLStream, ConnectsAtOnceFromManyThreadsOnOneContext) {
    Certificates& c = certificates();
    NginxPeer::Options options;
    options.certPath = c.server.certPath;
    options.keyPath = c.server.keyPath;
    NginxPeer nginx(options);
    writeFile(nginx.root() + "/small.txt", "shared context");
    auto ctx = clientContext(c.ca.certPath());

    const int kThreads = 6, kConnections = 4;
    // The first handshakes start together: the context's certificates are first used by all of them at once.
    std::latch start(kThreads);
    std::vector<std::future<int>> done;
    for (int t = 0; t < kThreads; ++t)
        done.push_back(std::async(std::launch::async, [&, t] {
            start.arrive_and_wait();
            int served = 0;
            for (int i = 0; i < kConnections; ++i) {
                const int family = (t + i) % 2 ? AF_INET6 : AF_INET;
                auto ssl = std::make_shared<SSLStream>(tcp(family, nginx.httpsPort()), true, true, ctx.get());
                ssl->serverNameIndication("localhost");
                ssl->connect();
                ssl->verifyPeerCertificate(family == AF_INET ? "127.0.0.1" : "::1");
                writeAll(*ssl, "GET /small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
                if (readAll(*ssl).find("\r\n\r\nshared context") != std::string::npos) ++served;
                ssl->close();
            }
            return served;
        }));
    for (auto& d : done) EXPECT_EQ(d.get(), kConnections);
}
