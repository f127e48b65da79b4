// The client connection against real servers on loopback: nginx (keep-alive, pipelining, close, HEAD,
// 304, a large body, ranges, chunked gzip with trailers) and python's http.server (HTTP/1.0, which
// closes the connection after each answer).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "quarnel/http/client.h"
#include "quarnel/iomanager.h"
#include "quarnel/parallel.h"
#include "quarnel/streams/zlib.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "support/sample_data.h"
#include "support/tls_peers.h"
#include "tests/quarnel/http/client_helpers.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

using ClientTest::connectTo;

// Builds a bodiless request for the path with Host set to "localhost"; the method defaults to GET,
// and HEAD or PUT are passed where a test needs them.
Request get(const std::string& path, const std::string& method = GET)
{
    return ClientTest::request("localhost", path, method);
}

// Calls doRequest before returning, so several requests can be queued on one connection before any
// response is read, as the pipelining test does.
ClientRequest::ptr send(ClientConnection& connection, const Request& request)
{
    ClientRequest::ptr exchange = connection.request(request);
    exchange->doRequest();
    return exchange;
}

std::string bodyOf(ClientRequest& request)
{
    return ClientTest::bodyOf(request, 4096);
}

class HttpClientNginx : public ::testing::Test {
protected:
    // The peer listens on IPv4 only because connectTo always dials 127.0.0.1. gzip is turned on
    // for every type from one byte up, and the /t/ location adds an X-Trailer trailer that the
    // chunked gzip part of the pipelining test reads back.
    static TestPeers::NginxPeer::Options options()
    {
        TestPeers::NginxPeer::Options options;
        options.ipv6 = false;
        options.extraServerConfig =
            "gzip on; gzip_types *; gzip_min_length 1; gzip_comp_level 1;\n"
            "location /t/ { add_trailer X-Trailer \"done\"; }\n";
        return options;
    }

    // The files are written before each test: small and big are compared with the bodies read
    // later, and the 50000-byte file lives under /t/ so that the gzip and trailer settings apply
    // to it.
    void SetUp() override
    {
        TestPeers::writeFile(nginx.root() + "/small.txt", small);
        TestPeers::writeFile(nginx.root() + "/big.bin", big);
        mkdir((nginx.root() + "/t").c_str(), 0755);
        TestPeers::writeFile(nginx.root() + "/t/text.txt", std::string(50000, 'z'));
    }

    template <class Work>
    void run(Work work)
    {
        TestSupport::runOnFiber(io, std::chrono::seconds(60), work);
    }

    TestPeers::NginxPeer nginx{options()};
    IOManager io{2};
    const std::string small = "small file\n";
    // 3000000 bytes of sample data, so the body spans many 4096-byte reads and its ranged slice
    // can be checked by offset.
    const std::string big = TestSupport::sampleData(3000000);
};

}  // namespace

TEST_F(HttpClientNginx, PipelinedExchangesOnOneKeptConnection)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, nginx.httpPort());
        // "/missing" is never written, so it draws a 404 between two successful answers on the
        // same connection.
        std::vector<std::string> paths = {"/small.txt", "/big.bin", "/missing", "/small.txt"};
        std::vector<ClientRequest::ptr> requests;
        for (const std::string& path : paths)
            requests.push_back(send(*connection, get(path)));
        // Read from the back: each waits for its turn.
        std::vector<std::string> bodies(paths.size());
        std::vector<std::function<void()>> readers;
        // `i-- > 0` walks i from 3 down to 0 without the size_t underflowing, so the readers list
        // holds the later responses first.
        for (size_t i = paths.size(); i-- > 0;)
            readers.push_back([&, i] { bodies[i] = bodyOf(*requests[i]); });
        runInParallel(readers);
        EXPECT_EQ(bodies[0], small);
        // EXPECT_TRUE with == keeps gtest from printing two 3000000-byte strings if they differ.
        EXPECT_TRUE(bodies[1] == big);
        EXPECT_EQ(requests[2]->response().statusLine.status, 404);
        EXPECT_EQ(bodies[3], small);
        EXPECT_TRUE(connection->newRequestsAllowed());

        // Chunked gzip with a trailer, the body read by the caller through the coding.
        Request gzipped = get("/t/text.txt");
        // The file is only gzipped when Accept-Encoding offers gzip, and it comes back chunked
        // with its trailer because TE offers trailers.
        gzipped.request.acceptEncoding = {{"gzip", ~0u}};
        gzipped.request.te = {{"trailers", {}, ~0u, {}}};
        ClientRequest::ptr compressed = send(*connection, gzipped);
        // ensureResponse reads only the response header, so the Content-Encoding can be checked
        // before the body is touched.
        compressed->ensureResponse();
        EXPECT_EQ(compressed->response().entity.contentEncoding, std::vector<std::string>{"gzip"});
        // The client hands out the body with the content coding still applied; the test inflates
        // it itself.
        GzipStream inflate(compressed->responseStream());
        EXPECT_EQ(CodecTest::readAll(inflate), std::string(50000, 'z'));
        EXPECT_EQ(compressed->responseTrailer().extension.at("X-Trailer"), "done");
        EXPECT_TRUE(compressed->request().general.connection.count("TE"));

        // HEAD and 304 have no body; finish() reads nothing and the connection goes on.
        ClientRequest::ptr head = send(*connection, get("/big.bin", HEAD));
        // HEAD has no body, yet Content-Length still reports the size of big.bin.
        head->finish();
        EXPECT_EQ(head->response().entity.contentLength, big.size());
        Request conditional = get("/small.txt");
        // Reuses the ETag of the first small.txt answer, so nginx answers 304 with no body.
        conditional.request.ifNoneMatch = {requests[0]->response().response.eTag};
        ClientRequest::ptr notModified = send(*connection, conditional);
        EXPECT_EQ(bodyOf(*notModified), "");
        EXPECT_EQ(notModified->response().statusLine.status, 304);

        Request ranged = get("/big.bin");
        // The range is inclusive, 1000 through 1999, which is 1000 bytes from offset 1000 and
        // hence substr(1000, 1000).
        ranged.request.range = {{1000, 1999}};
        ClientRequest::ptr part = send(*connection, ranged);
        EXPECT_EQ(bodyOf(*part), big.substr(1000, 1000));
        EXPECT_EQ(part->response().statusLine.status, 206);
        EXPECT_TRUE(connection->newRequestsAllowed());
    });
}

TEST_F(HttpClientNginx, ConnectionCloseEndsTheConnection)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, nginx.httpPort());
        Request closing = get("/small.txt");
        // With "close" in the request's Connection header, the connection refuses new requests as
        // soon as this one is sent, before its answer is read, and a later request throws.
        closing.general.connection.insert("close");
        ClientRequest::ptr request = send(*connection, closing);
        EXPECT_FALSE(connection->newRequestsAllowed());
        EXPECT_EQ(bodyOf(*request), small);
        EXPECT_TRUE(request->response().general.connection.count("close"));
        EXPECT_THROW(connection->request(get("/small.txt")), ConnectionVoluntarilyClosedException);
    });
}

TEST_F(HttpClientNginx, AnUploadReadsTheEarlyAnswer)
{
    // nginx answers a PUT to a static file with 405 before the body has arrived; the answer is read while
    // the body is still being written by another fiber.
    run([&] {
        ClientConnection::ptr connection = connectTo(io, nginx.httpPort());
        Request put = get("/small.txt", PUT);
        // 20000 bytes are declared but only 10000 are written before the answer is read, so the
        // request is still in the middle of its body when the 405 arrives.
        put.entity.contentLength = 20000;
        ClientRequest::ptr request = connection->request(put);
        Stream::ptr body = request->requestStream();
        CodecTest::writeAll(*body, std::string(10000, 'u'));
        body->flush();
        request->ensureResponse();
        EXPECT_EQ(request->response().statusLine.status, 405);
        EXPECT_EQ(request->requestState(), ClientRequest::BODY);
        CodecTest::writeAll(*body, std::string(10000, 'u'));
        body->close();
        // Only once all 20000 declared bytes are written and the body closed does the request side
        // reach COMPLETE.
        EXPECT_EQ(request->requestState(), ClientRequest::COMPLETE);
        request->finish();
        EXPECT_EQ(request->responseState(), ClientRequest::COMPLETE);
    });
}

TEST(HttpClientPythonServer, Http10AnswersCloseTheConnection)
{
    TestPeers::TempDir dir;
    TestPeers::writeFile(dir.file("file.txt"), "served by python\n");
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                   dir.path(), std::to_string(port)});
    // The server is started on a port picked beforehand; waiting for its listener keeps the
    // connect from racing the process start.
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));
    IOManager io(2);
    TestSupport::runOnFiber(io, std::chrono::seconds(60), [&] {
        ClientConnection::ptr connection = connectTo(io, port);
        ClientRequest::ptr request = send(*connection, get("/file.txt"));
        request->ensureResponse();
        // The extra parentheses keep the comma inside the braces from splitting the macro
        // arguments.
        EXPECT_EQ(request->response().statusLine.version, (Version{1, 0}));
        EXPECT_EQ(bodyOf(*request), "served by python\n");
        // An HTTP/1.0 answer leaves the connection unusable for a second request, so a fresh
        // connection is made for the listing.
        EXPECT_FALSE(connection->newRequestsAllowed());
        EXPECT_THROW(connection->request(get("/file.txt")), ConnectionVoluntarilyClosedException);

        // A directory listing, read to the close of the connection.
        ClientConnection::ptr again = connectTo(io, port);
        ClientRequest::ptr listing = send(*again, get("/"));
        EXPECT_NE(bodyOf(*listing).find("file.txt"), std::string::npos);
        // The listing body has no length and ends at the close of the connection; finish after
        // reading it leaves the response COMPLETE.
        listing->finish();
        EXPECT_EQ(listing->responseState(), ClientRequest::COMPLETE);
    });
}
