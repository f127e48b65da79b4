// How a response body ends over TLS: a body that only the end of the connection ends must end with the
// peer's close_notify, else it was cut; bodies with a length or chunks are judged by those.

#include <gtest/gtest.h>

#include "quarnel/address.h"
#include "quarnel/http/connection.h"
#include "quarnel/http/parser.h"
#include "quarnel/socket.h"
#include "quarnel/streams/socket.h"
#include "quarnel/streams/ssl.h"
#include "support/peer_process.h"
#include "support/test_ca.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

TEST(HttpTlsBody, ACloseDelimitedBodyNeedsTheTlsClose)
{
    // The test CA issues the loopback server certificate, and the client context trusts only that
    // CA's certificate file.
    TestPeers::TestCertificateAuthority ca;
    const TestPeers::IssuedCertificate server = ca.issue("server", TestPeers::loopbackServerRequest());
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess peer({"python3", std::string(ULVO_SOURCE_DIR) + "/tests/quarnel/http/tls_body_peer.py",
                                 std::to_string(port), server.certPath, server.keyPath});
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));

    // The shared_ptr frees the context with SSL_CTX_free when the test ends. Each SSLStream
    // borrows the raw pointer inside the loop, so every stream is gone before then.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), ca.certPath().c_str(), nullptr), 1);

    struct Case {
        const char* path;
        bool cut;
    } cases[] = {{"/clean", false}, {"/cut", true}, {"/sized", false}, {"/chunked", false}};
    // Each path gets a new TCP and TLS connection, because a body that the close ends uses the
    // connection up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<Address::ptr> addresses = Address::lookup("127.0.0.1:" + std::to_string(port));
        Socket::ptr socket = addresses.at(0)->createSocket();
        socket->connect(*addresses[0]);
        auto tls = std::make_shared<SSLStream>(std::make_shared<SocketStream>(socket), true, true, context.get());
        tls->connect();
        Connection connection(tls);
        const std::string head = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        connection.stream->write(head.data(), head.size());
        connection.stream->flush();

        Response response;
        ResponseParser parser(response);
        parser.run(*connection.stream);
        ASSERT_TRUE(parser.complete());
        bool failed = false;
        // The fourth argument is a callback run when the body fails. It sets failed, which must be
        // true only for the cut case.
        NotifyStream::ptr body = connection.getStream(response.general, response.entity, nullptr,
                                                      [&] { failed = true; }, true);
        // Every path serves "partial". /clean ends it with close_notify, and /sized and /chunked
        // end it by length or last chunk. /cut closes without close_notify, so the body must
        // throw.
        if (c.cut) {
            EXPECT_THROW(CodecTest::readAll(*body), UnexpectedEofException);
        } else {
            EXPECT_EQ(CodecTest::readAll(*body), "partial");
        }
        EXPECT_EQ(failed, c.cut);
    }
}
