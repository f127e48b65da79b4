// Edge cases from a raw peer over a real socket: what the writers send, captured byte for byte, and
// responses with stacked transfer codings, trailers, an HTTP/1.2 status line, a cut-off head or body and
// a head that never ends.

#include <gtest/gtest.h>

#include "quarnel/address.h"
#include "quarnel/http/chunked.h"
#include "quarnel/http/connection.h"
#include "quarnel/http/parser.h"
#include "quarnel/socket.h"
#include "quarnel/streams/socket.h"
#include "support/peer_process.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Runs raw_server.py on a free loopback port and has it store the bytes it receives in a capture
// file. Members are set up in declaration order, so m_dir and m_port exist before m_process, whose
// arguments use both.
class RawPeer {
public:
    RawPeer()
        : m_port(TestPeers::freeLoopbackPort(AF_INET)),
          m_process({"python3", std::string(ULVO_SOURCE_DIR) + "/tests/quarnel/http/raw_server.py",
                     std::to_string(m_port), m_dir.file("capture")})
    {
        EXPECT_TRUE(TestPeers::waitForListener(AF_INET, m_port));
    }

    // Sends the request head and returns the connection, positioned at the response.
    std::unique_ptr<Connection> send(const Request& request)
    {
        // Each call resolves and connects anew, so each request gets its own connection and each
        // path answer is read alone.
        std::vector<Address::ptr> addresses = Address::lookup("127.0.0.1:" + std::to_string(m_port));
        Socket::ptr socket = addresses.at(0)->createSocket();
        socket->connect(*addresses[0]);
        auto connection = std::make_unique<Connection>(std::make_shared<SocketStream>(socket));
        // Only the head is written, since these requests carry no body.
        const std::string head = toString(request);
        connection->stream->write(head.data(), head.size());
        connection->stream->flush();
        return connection;
    }

    std::string captured() const { return TestPeers::readFile(m_dir.file("capture")); }

private:
    TestPeers::TempDir m_dir;
    uint16_t m_port;
    TestPeers::PeerProcess m_process;
};

// Sets version 1.1 and Host. Without them the writer would emit HTTP/0.0, as the writer tests
// show.
Request requestFor(const std::string& path)
{
    Request request;
    request.requestLine.uri = path;
    request.requestLine.version = {1, 1};
    request.request.host = "127.0.0.1";
    return request;
}

}  // namespace

TEST(HttpRawPeer, EdgeCasesOverASocket)
{
    RawPeer peer;

    Request full = requestFor("/gzip-chunked");
    // A q value of ~0u is written with no q parameter, so the capture reads "TE: trailers".
    full.request.te = {{"trailers", {}, ~0u, {}}};
    full.request.userAgent = {Product{"quarnel", "1"}, std::string("Linux")};
    full.request.authorization = {"Bearer", "abc.def", {}};
    {
        auto connection = peer.send(full);
        Response response;
        ResponseParser parser(response);
        parser.run(*connection->stream);
        ASSERT_TRUE(parser.complete());
        // The peer answers with an HTTP/1.2 status line and reason "Fine". The parser accepts
        // minor version 2.
        EXPECT_EQ(response.statusLine.version.minor, 2);
        EXPECT_EQ(response.statusLine.reason, "Fine");
        // The body is decoded through the response's stacked transfer codings until the last
        // chunk.
        NotifyStream::ptr body = connection->getStream(response.general, response.entity, nullptr, nullptr, true);
        std::string expected;
        // Each byte is (7i + i/251) mod 256. For i = 300 that is (2100 + 1) mod 256 = 53.
        for (int i = 0; i < 100000; ++i)
            expected += char((i * 7 + i / 251) % 256);
        // Comparing with == inside EXPECT_TRUE reports a mismatch without printing two 100000-byte
        // strings.
        EXPECT_TRUE(CodecTest::readAll(*body, 3000) == expected);
        EntityHeaders trailer;
        // Trailers follow the last chunk, so they are parsed from the connection stream after the
        // body has been read.
        TrailerParser trailerParser(trailer);
        trailerParser.run(*connection->stream);
        EXPECT_TRUE(trailerParser.complete());
        EXPECT_EQ(trailer.extension["X-Sum"], "42");
    }
    // The capture holds the first request's head byte for byte. Headers come out in name order:
    // Authorization, Host, TE, User-Agent.
    EXPECT_EQ(peer.captured(),
              "GET /gzip-chunked HTTP/1.1\r\nAuthorization: Bearer abc.def\r\nHost: 127.0.0.1\r\n"
              "TE: trailers\r\nUser-Agent: quarnel/1 (Linux)\r\n\r\n");

    {
        auto connection = peer.send(requestFor("/cut-head"));
        Response response;
        ResponseParser parser(response);
        // The peer closes partway through the head. The parser then reports neither an error nor a
        // complete head.
        parser.run(*connection->stream);
        EXPECT_FALSE(parser.error());
        EXPECT_FALSE(parser.complete());
    }
    {
        auto connection = peer.send(requestFor("/cut-body"));
        Response response;
        ResponseParser parser(response);
        parser.run(*connection->stream);
        ASSERT_TRUE(parser.complete());
        NotifyStream::ptr body = connection->getStream(response.general, response.entity, nullptr, nullptr, true);
        // The head is whole but the body stops short, so reading it ends in
        // UnexpectedEofException.
        EXPECT_THROW(CodecTest::readAll(*body), UnexpectedEofException);
    }
    {
        auto connection = peer.send(requestFor("/long-head"));
        Response response;
        ResponseParser parser(response);
        parser.run(*connection->stream);
        // The head never ends. The parser stops with an error flagged as an exceeded limit instead
        // of reading on.
        EXPECT_TRUE(parser.error());
        EXPECT_TRUE(parser.limitExceeded());
    }
}
