// Request heads from the writers and response heads and bodies through the parsers and body streams,
// against nginx on loopback: several exchanges pipelined on one connection, read back in order.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarnel/address.h"
#include "quarnel/http/connection.h"
#include "quarnel/http/parser.h"
#include "quarnel/socket.h"
#include "quarnel/streams/socket.h"
#include "quarnel/streams/zlib.h"
#include "support/sample_data.h"
#include "support/tls_peers.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Resolves the loopback address and connects to the first result. at(0) throws if the lookup
// returns nothing.
Stream::ptr connectTo(uint16_t port)
{
    std::vector<Address::ptr> addresses = Address::lookup("127.0.0.1:" + std::to_string(port));
    Socket::ptr socket = addresses.at(0)->createSocket();
    socket->connect(*addresses[0]);
    return std::make_shared<SocketStream>(socket);
}

// Builds a bare HTTP/1.1 request with the Host header that version needs. The method comes from
// the GET and HEAD constants.
Request get(const std::string& method, const std::string& path)
{
    Request request;
    request.requestLine.method = method;
    request.requestLine.uri = path;
    request.requestLine.version = {1, 1};
    request.request.host = "localhost";
    return request;
}

// One response's head, its body bytes and any trailer read after a chunked body.
struct Exchange {
    Response response;
    std::string body;
    EntityHeaders trailer;
};

// Reads one response head and its body (and trailer) off the connection.
Exchange readResponse(Connection& connection, const std::string& method)
{
    Exchange exchange;
    ResponseParser parser(exchange.response);
    parser.run(*connection.stream);
    EXPECT_FALSE(parser.error());
    EXPECT_TRUE(parser.complete());
    const Response& r = exchange.response;
    // Whether a body follows depends on the method and the status as well as the headers. A HEAD
    // response returns here with an empty body, whatever its Content-Length says.
    if (!Connection::hasMessageBody(r.general, r.entity, method, r.statusLine.status, true))
        return exchange;
    // The body stream is bounded by the response's own framing, so reading it to its end stops
    // where the next response begins.
    NotifyStream::ptr body = connection.getStream(r.general, r.entity, nullptr, nullptr, true);
    exchange.body = CodecTest::readAll(*body, 1000);
    // The trailer follows the last chunk on the same connection, so it must be read now, or the
    // next head would be parsed from the trailer's bytes.
    if (!r.general.transferEncoding.empty()) {
        TrailerParser trailer(exchange.trailer);
        trailer.run(*connection.stream);
        EXPECT_TRUE(trailer.complete());
    }
    return exchange;
}

}  // namespace

TEST(HttpNginx, PipelinedExchangesWithChunkedGzipTrailersHeadAndRange)
{
    TestPeers::NginxPeer::Options options;
    options.ipv6 = false;
    // Every type of at least 1 byte is gzipped at level 1, and under /t/ nginx adds an X-Trailer
    // trailer.
    options.extraServerConfig =
        "gzip on; gzip_types *; gzip_min_length 1; gzip_comp_level 1;\n"
        "location /t/ { add_trailer X-Trailer \"done\"; }\n";
    TestPeers::NginxPeer nginx(options);
    const std::string big = TestSupport::sampleData(300000);
    const std::string small = "small file\n";
    TestPeers::writeFile(nginx.root() + "/small.txt", small);
    TestPeers::writeFile(nginx.root() + "/big.bin", big);
    // The /t directory must exist before the file can be written into it.
    mkdir((nginx.root() + "/t").c_str(), 0755);
    TestPeers::writeFile(nginx.root() + "/t/text.txt", std::string(50000, 'z'));

    Connection connection(connectTo(nginx.httpPort()));
    Request gzipped = get(GET, "/t/text.txt");
    // The request accepts gzip and announces TE: trailers.
    gzipped.request.acceptEncoding = {{"gzip", ~0u}};
    gzipped.request.te = {{"trailers", {}, ~0u, {}}};
    Request ranged = get(GET, "/big.bin");
    // The range 1000 to 1999 is inclusive, so 1000 bytes.
    ranged.request.range = {{1000, 1999}};
    // All four heads go out in one write before any response is read, and the responses are then
    // read back in request order.
    const std::string heads =
        toString(get(GET, "/small.txt")) + toString(gzipped) + toString(get(HEAD, "/big.bin")) + toString(ranged);
    connection.stream->write(heads.data(), heads.size());
    connection.stream->flush();

    Exchange first = readResponse(connection, GET);
    EXPECT_EQ(first.response.statusLine.status, 200);
    EXPECT_EQ(first.response.statusLine.reason, "OK");
    EXPECT_EQ(first.response.entity.contentLength, small.size());
    EXPECT_FALSE(first.response.general.date.is_not_a_date_time());
    EXPECT_FALSE(first.response.entity.lastModified.is_not_a_date_time());
    EXPECT_FALSE(first.response.response.eTag.unspecified);
    EXPECT_EQ(first.body, small);

    // Compressed on the fly: chunked framing around gzip content coding, then the trailer.
    Exchange second = readResponse(connection, GET);
    EXPECT_EQ(second.response.statusLine.status, 200);
    ASSERT_EQ(second.response.general.transferEncoding.size(), 1u);
    EXPECT_EQ(second.response.general.transferEncoding[0].value, "chunked");
    EXPECT_EQ(second.response.entity.contentEncoding, std::vector<std::string>{"gzip"});
    EXPECT_GT(second.body.size(), 10u);
    EXPECT_LT(second.body.size(), 50000u);
    // The body stream removes only the chunk framing and leaves the content gzip-coded, so it is
    // inflated separately here.
    GzipStream inflate(CodecTest::memoryWith(second.body));
    EXPECT_EQ(CodecTest::readAll(inflate), std::string(50000, 'z'));
    EXPECT_EQ(second.trailer.extension["X-Trailer"], "done");

    Exchange third = readResponse(connection, HEAD);
    // The HEAD response announces big's full size but carries no body.
    EXPECT_EQ(third.response.entity.contentLength, big.size());
    EXPECT_TRUE(third.body.empty());

    Exchange fourth = readResponse(connection, GET);
    EXPECT_EQ(fourth.response.statusLine.status, 206);
    EXPECT_EQ(fourth.response.entity.contentRange.first, 1000u);
    EXPECT_EQ(fourth.response.entity.contentRange.last, 1999u);
    // The instance is the whole file's size, 300000.
    EXPECT_EQ(fourth.response.entity.contentRange.instance, big.size());
    EXPECT_EQ(fourth.body, big.substr(1000, 1000));
}
