// Pipelined exchanges on one client connection against a python peer that answers each request by its
// path: response checks, bodies both ways, and how a failure or a close reaches the exchanges behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "quarnel/http/client.h"
#include "quarnel/iomanager.h"
#include "quarnel/log.h"
#include "quarnel/parallel.h"
#include "quarnel/streams/filter.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "tests/quarnel/http/client_helpers.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Runs the python peer on a free loopback port and waits for it to listen. m_port is declared
// before m_process, so it is set before the command line that carries it is built.
class ClientPeer {
public:
    ClientPeer()
        : m_port(TestPeers::freeLoopbackPort(AF_INET)),
          m_process({"python3", std::string(ULVO_SOURCE_DIR) + "/tests/quarnel/http/client_peer.py",
                     std::to_string(m_port)})
    {
        // EXPECT rather than ASSERT, because an ASSERT cannot return from a constructor.
        EXPECT_TRUE(TestPeers::waitForListener(AF_INET, m_port));
    }
    uint16_t port() const { return m_port; }

private:
    uint16_t m_port;
    TestPeers::PeerProcess m_process;
};

using ClientTest::connectTo;

Request get(const std::string& path, const std::string& method = GET)
{
    return ClientTest::request("127.0.0.1", path, method);
}

// Issues a request without body and returns the exchange.
ClientRequest::ptr send(ClientConnection& connection, const std::string& path, const std::string& method = GET)
{
    // doRequest sends the request head without a body and leaves the response unread.
    ClientRequest::ptr request = connection.request(get(path, method));
    request->doRequest();
    return request;
}

std::string bodyOf(ClientRequest& request)
{
    return ClientTest::bodyOf(request, 1000);
}

class HttpClientConnection : public ::testing::Test {
protected:
    template <class Work>
    void run(Work work)
    {
        // Every test body runs on a fiber of io and has 60 seconds to finish.
        TestSupport::runOnFiber(io, std::chrono::seconds(60), work);
    }

    // Members are destroyed in reverse order, so the IOManager goes before the peer process it
    // talks to.
    ClientPeer peer;
    IOManager io{2};
};

}  // namespace

TEST_F(HttpClientConnection, SequentialExchangesKeepTheConnection)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        for (const char* path : {"/one", "/two", "/three"}) {
            ClientRequest::ptr request = send(*connection, path);
            request->ensureResponse();
            EXPECT_EQ(request->response().statusLine.status, 200);
            EXPECT_EQ(bodyOf(*request), path);
            request->finish();
            EXPECT_EQ(request->responseState(), ClientRequest::COMPLETE);
        }
        // After three finished exchanges the connection still accepts more.
        EXPECT_TRUE(connection->newRequestsAllowed());
    });
}

TEST_F(HttpClientConnection, ResponseHeadFailures)
{
    struct Case {
        const char* path;
        std::function<void(ClientRequest&, const char*)> check;
    };
    // The exception argument only carries a type. The returned checker expects that type from
    // ensureResponse twice and then from responseStream.
    auto throws = [](auto exception) {
        return [](ClientRequest& request, const char* path) {
            EXPECT_THROW(request.ensureResponse(), decltype(exception)) << path;
            // Stored: every later call throws it again.
            EXPECT_THROW(request.ensureResponse(), decltype(exception)) << path;
            EXPECT_THROW(request.responseStream(), decltype(exception)) << path;
        };
    };
    // Checks the exact what() text of an InvalidTransferEncodingException. Any other exception
    // type passes through and fails the test.
    auto message = [](const std::string& text) {
        return [text](ClientRequest& request, const char* path) {
            try {
                request.ensureResponse();
                ADD_FAILURE() << path << ": no exception";
            } catch (const InvalidTransferEncodingException& e) {
                EXPECT_EQ(e.what(), text);
            }
        };
    };
    const std::vector<Case> cases = {
        {"/v12", throws(BadMessageHeaderException())},
        {"/bad-head", throws(BadMessageHeaderException())},
        {"/nothing", throws(UnexpectedEofException())},
        {"/cut-head", throws(IncompleteMessageHeaderException())},
        {"/gzip-only", message("The last transfer-coding is not chunked.")},
        {"/compress-chunked", message("compress transfer-coding is unsupported")},
        {"/br-chunked", message("Unrecognized transfer-coding: br")},
        {"/chunked-chunked", message("chunked transfer-coding applied multiple times")},
        {"/length-differ", throws(BadMessageHeaderException())},
        {"/length-twice", throws(BadMessageHeaderException())},
        {"/length-plus", throws(BadMessageHeaderException())},
        {"/length-blank", throws(BadMessageHeaderException())},
        {"/length-huge", throws(BadMessageHeaderException())},
    };
    run([&] {
        for (const Case& c : cases) {
            // Fibers move between threads: no SCOPED_TRACE here.
            ClientConnection::ptr connection = connectTo(io, peer.port());
            ClientRequest::ptr request = send(*connection, c.path);
            c.check(*request, c.path);
            // A response head that fails poisons the connection: it allows no new requests, and a
            // new request throws PriorRequestFailedException.
            EXPECT_FALSE(connection->newRequestsAllowed()) << c.path;
            EXPECT_THROW(connection->request(get("/x")), PriorRequestFailedException) << c.path;
        }
    });
}

TEST_F(HttpClientConnection, ResponsesThatCloseOrKeepTheConnection)
{
    struct Case {
        const char* path;
        std::string body;
        // True when the connection must still accept a request after the exchange finishes.
        bool keeps;
    };
    const std::vector<Case> cases = {
        {"/close", "ok", false},
        {"/v10", "ok", false},
        {"/v10-until-close", "all of it", false},
        {"/proxy-close", "ok", false},
        {"/v10-proxy-keep-alive", "ok", true},
        {"/identity-chunked", "ok", true},
        {"/empty", "", true},
        {"/length-list", "ok", true},
    };
    run([&] {
        for (const Case& c : cases) {
            ClientConnection::ptr connection = connectTo(io, peer.port());
            ClientRequest::ptr request = send(*connection, c.path);
            request->ensureResponse();
            EXPECT_EQ(bodyOf(*request), c.body) << c.path;
            request->finish();
            EXPECT_EQ(connection->newRequestsAllowed(), c.keeps) << c.path;
            // A kept connection carries a further exchange. A closed one refuses with
            // ConnectionVoluntarilyClosedException instead.
            if (c.keeps) {
                ClientRequest::ptr next = send(*connection, "/next");
                EXPECT_EQ(bodyOf(*next), "/next") << c.path;
            } else {
                EXPECT_THROW(connection->request(get("/x")), ConnectionVoluntarilyClosedException) << c.path;
            }
        }
    });
}

TEST_F(HttpClientConnection, IdentityEntriesLeaveTheResponseAndTrailersAreRead)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        ClientRequest::ptr chunked = send(*connection, "/identity-chunked");
        chunked->ensureResponse();
        // The response's transfer-coding list keeps only chunked once its identity entries are
        // dropped.
        ASSERT_EQ(chunked->response().general.transferEncoding.size(), 1u);
        EXPECT_EQ(chunked->response().general.transferEncoding[0].value, "chunked");
        chunked->finish();

        ClientRequest::ptr trailer = send(*connection, "/trailer");
        EXPECT_EQ(bodyOf(*trailer), "ok");
        // The trailer is parsed when the body is read to its end, and its fields become available
        // through responseTrailer().
        EXPECT_EQ(trailer->responseTrailer().extension.at("X-Sum"), "7");
        EXPECT_EQ(trailer->responseState(), ClientRequest::COMPLETE);

        // A bad trailer fails the read that reaches the end of the body, and the connection takes no
        // further exchanges.
        ClientRequest::ptr bad = send(*connection, "/bad-trailer");
        EXPECT_THROW(bodyOf(*bad), BadMessageHeaderException);
        EXPECT_FALSE(connection->newRequestsAllowed());
        EXPECT_THROW(connection->request(get("/x")), PriorRequestFailedException);
    });
}

TEST_F(HttpClientConnection, ATrailerThatFailsReachesTheReader)
{
    struct Case {
        const char* path;
        // It reads two bytes and closes the body stream. The bad trailer must still surface as an
        // error from that early close.
        bool closeEarly;  // the reader closes the body once it has its bytes, instead of reading on to the end
        std::function<void(const std::function<void()>&)> check;
    };
    auto throws = [](auto exception) {
        return [](const std::function<void()>& read) { EXPECT_THROW(read(), decltype(exception)); };
    };
    const std::vector<Case> cases = {
        {"/bad-trailer", false, throws(BadMessageHeaderException())},
        {"/long-trailer", false, throws(BadMessageHeaderException())},
        {"/cut-trailer", false, throws(IncompleteMessageHeaderException())},
        {"/bad-trailer", true, throws(BadMessageHeaderException())},
    };
    run([&] {
        for (const Case& c : cases) {
            ClientConnection::ptr connection = connectTo(io, peer.port());
            ClientRequest::ptr request = send(*connection, c.path);
            Stream::ptr body = request->responseStream();
            c.check([&] {
                if (!c.closeEarly) {
                    CodecTest::readAll(*body);
                    return;
                }
                char two[2];
                EXPECT_EQ(body->read(two, 2), 2u) << c.path;
                body->close();
            });
            // Whichever way the trailer failure surfaces, it stops the connection from taking new
            // exchanges.
            EXPECT_FALSE(connection->newRequestsAllowed()) << c.path;
        }
    });
}

// Interim answers come before the final one and are passed over: each exchange gets its own answer.
TEST_F(HttpClientConnection, InterimResponsesAreSkipped)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        // Both requests are sent before either answer is read. The interim answer to the first
        // must not be taken as the final answer of either exchange.
        ClientRequest::ptr interim = send(*connection, "/interim");
        ClientRequest::ptr after = send(*connection, "/after");
        EXPECT_EQ(bodyOf(*interim), "final");
        EXPECT_EQ(interim->response().statusLine.status, 200);
        EXPECT_EQ(bodyOf(*after), "/after");

        Request expecting = get("/echo", POST);
        // With 100-continue expected and a length of 4, the body is written only after the request
        // stream is obtained. The echo must end with those four bytes.
        expecting.request.expect = {{"100-continue", "", {}}};
        expecting.entity.contentLength = 4;
        ClientRequest::ptr posted = connection->request(expecting);
        Stream::ptr body = posted->requestStream();
        CodecTest::writeAll(*body, "data");
        body->close();
        const std::string echoed = bodyOf(*posted);
        EXPECT_EQ(posted->response().statusLine.status, 200);
        EXPECT_EQ(echoed.substr(echoed.size() - 4), "data");
        EXPECT_EQ(bodyOf(*send(*connection, "/last")), "/last");

        // 101 is final: no body, and nothing more on this connection.
        ClientRequest::ptr switching = send(*connection, "/switching");
        switching->ensureResponse();
        EXPECT_EQ(switching->response().statusLine.status, 101);
        EXPECT_EQ(bodyOf(*switching), "");
        EXPECT_FALSE(connection->newRequestsAllowed());
    });
}

TEST_F(HttpClientConnection, RequestBodiesByLengthAndChunked)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        // 70000 bytes plus "end" give 70003, the Content-Length the echo must show.
        const std::string payload = std::string(70000, 'p') + "end";

        Request sized = get("/echo", POST);
        sized.entity.contentLength = payload.size();
        ClientRequest::ptr first = connection->request(sized);
        Stream::ptr body = first->requestStream();
        // A second call returns the same request stream, not a new one.
        EXPECT_EQ(first->requestStream(), body);
        CodecTest::writeAll(*body, payload);
        body->close();
        // Closing the body stream completes the request side.
        EXPECT_EQ(first->requestState(), ClientRequest::COMPLETE);
        const std::string echoed = bodyOf(*first);
        EXPECT_NE(echoed.find("Content-Length: 70003\r\n"), std::string::npos);
        EXPECT_EQ(echoed.substr(echoed.size() - payload.size()), payload);

        Request chunked = get("/echo", PUT);
        chunked.general.transferEncoding = {{"chunked", {}}};
        ClientRequest::ptr second = connection->request(chunked);
        body = second->requestStream();
        // Two writes on a chunked request body give 3 + 4 = 7 bytes, which the echo must end with.
        CodecTest::writeAll(*body, "abc");
        CodecTest::writeAll(*body, "defg");
        body->close();
        const std::string echoed2 = bodyOf(*second);
        EXPECT_NE(echoed2.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        EXPECT_EQ(echoed2.substr(echoed2.size() - 7), "abcdefg");

        // No body: the stream takes nothing.
        ClientRequest::ptr third = connection->request(get("/echo"));
        Stream::ptr none = third->requestStream();
        // A request with neither length nor transfer-coding has no body, so writing to its stream
        // throws while the request itself counts as complete.
        EXPECT_ANY_THROW(CodecTest::writeAll(*none, "x"));
        EXPECT_EQ(third->requestState(), ClientRequest::COMPLETE);
        third->finish();
        EXPECT_TRUE(connection->newRequestsAllowed());
    });
}

TEST_F(HttpClientConnection, PipelinedRequestsLeaveInOneFlushAndAnswersComeInOrder)
{
    // Trace lines per exchange start with "<connection id>-", and per-connection lines with the
    // bare id; the checks below depend on these forms.
    TestSupport::CapturedLog log("quarnel:http:client", Quarnel::TRACE);
    uint64_t id = 0;
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        id = connection->id();
        const std::string prefix = std::to_string(id) + "-";
        auto logged = [&](const std::string& text) {
            for (const std::string& line : log.texts())
                if (line == prefix + text)
                    return true;
            return false;
        };
        // Exchanges 2 and 3 queue while 1 still has its turn to write.
        std::vector<ClientRequest::ptr> requests(3);
        // The first exchange is created but not yet written, so it holds the turn to write.
        requests[0] = connection->request(get("/p1"));
        std::atomic<int> issued{0};
        for (size_t i = 1; i < 3; ++i) {
            // Each further request is sent from its own fiber, where it must block behind the
            // first one.
            io.schedule([&, i] {
                requests[i] = send(*connection, "/p" + std::to_string(i + 1));
                ++issued;
            });
            // Waits for the trace line showing exchange i+1 queued, so the order is fixed before
            // the first request is written.
            while (!logged(std::to_string(i + 1) + " waiting to request"))
                Scheduler::yield();
        }
        // Writing the first request lets the queued ones follow in turn, and all three must leave
        // in a single flush.
        requests[0]->doRequest();
        while (issued.load() < 2)
            Scheduler::yield();
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(requests[i]->requestState(), ClientRequest::COMPLETE);

        // The last asks first and still gets its own answer.
        std::vector<std::string> bodies(3);
        std::vector<std::function<void()>> read;
        // The readers are pushed in the order 2, 1, 0, so the last exchange starts reading first
        // and must wait for its own answer.
        for (size_t i = 3; i-- > 0;)
            read.push_back([&, i] { bodies[i] = bodyOf(*requests[i]); });
        runInParallel(read);
        EXPECT_EQ(bodies, (std::vector<std::string>{"/p1", "/p2", "/p3"}));
    });
    const std::string prefix = std::to_string(id);
    size_t flushes = 0, completes = 0;
    for (const std::string& line : log.texts()) {
        if (line == prefix + " flushing") {
            ++flushes;
            // The single flush must come after all three "request complete" lines, so the requests
            // went out together.
            EXPECT_EQ(completes, 3u) << "flushed before the last request was written";
        }
        if (line.rfind(prefix + "-", 0) == 0 && line.find(" request complete") != std::string::npos)
            ++completes;
    }
    EXPECT_EQ(flushes, 1u);
}

TEST_F(HttpClientConnection, AFailedResponseFailsTheExchangesBehindIt)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        ClientRequest::ptr first = send(*connection, "/one");
        ClientRequest::ptr second = send(*connection, "/bad-head");
        // The third request is already sent behind the one whose head will fail.
        ClientRequest::ptr third = send(*connection, "/three");
        // The third waits for its turn, then learns of the failure ahead of it.
        std::vector<std::function<void()>> readers = {
            [&] { EXPECT_THROW(third->ensureResponse(), PriorRequestFailedException); },
            [&] {
                EXPECT_EQ(bodyOf(*first), "/one");
                EXPECT_THROW(second->ensureResponse(), BadMessageHeaderException);
            }};
        // Runs both readers at once. The third blocks until the second's failure is known and then
        // gets PriorRequestFailedException, not the second's own error.
        runInParallel(readers);
        EXPECT_EQ(first->responseState(), ClientRequest::COMPLETE);
        EXPECT_THROW(connection->request(get("/x")), PriorRequestFailedException);
        EXPECT_FALSE(connection->newRequestsAllowed());
    });
}

TEST_F(HttpClientConnection, AClosingResponseFailsTheExchangesBehindIt)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        ClientRequest::ptr first = send(*connection, "/one");
        ClientRequest::ptr second = send(*connection, "/close");
        ClientRequest::ptr third = send(*connection, "/three");
        EXPECT_EQ(bodyOf(*first), "/one");
        EXPECT_EQ(bodyOf(*second), "ok");
        // An answer that closes the connection fails the exchange sent behind it with
        // ConnectionVoluntarilyClosedException.
        EXPECT_THROW(third->ensureResponse(), ConnectionVoluntarilyClosedException);
        EXPECT_THROW(connection->request(get("/x")), ConnectionVoluntarilyClosedException);
    });
}

TEST_F(HttpClientConnection, AnOutgoingCloseStopsNewRequests)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        Request closing = get("/echo");
        closing.general.connection.insert("close");
        ClientRequest::ptr request = connection->request(closing);
        request->doRequest();
        // Sending "Connection: close" stops new requests as soon as the head is written, before
        // any answer arrives.
        EXPECT_FALSE(connection->newRequestsAllowed());
        EXPECT_THROW(connection->request(get("/x")), ConnectionVoluntarilyClosedException);
        EXPECT_NE(bodyOf(*request).find("Connection: close\r\n"), std::string::npos);

        // Without a host the request goes out as HTTP/1.0 asking to keep the connection.
        ClientConnection::ptr old = connectTo(io, peer.port());
        Request plain = get("/echo");
        // With no host, the request goes out as HTTP/1.0 with "Connection: Keep-Alive", and the
        // connection stays open for more.
        plain.request.host.clear();
        ClientRequest::ptr request10 = old->request(plain);
        request10->doRequest();
        EXPECT_EQ(request10->request().requestLine.version, (Version{1, 0}));
        EXPECT_NE(bodyOf(*request10).find("GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n"), std::string::npos);
        EXPECT_TRUE(old->newRequestsAllowed());
    });
}

TEST_F(HttpClientConnection, AbandonedResponsesPoisonTheConnection)
{
    run([&] {
        // The caller dropped a half-read body: finish cannot skip it, so it aborts.
        ClientConnection::ptr connection = connectTo(io, peer.port());
        ClientRequest::ptr big = send(*connection, "/big");
        {
            Stream::ptr body = big->responseStream();
            char buffer[100];
            body->read(buffer, sizeof(buffer));
        }
        // finish() cannot skip a body that was partly read and then dropped, so it cancels the
        // exchange and the connection refuses new requests.
        big->finish();
        EXPECT_EQ(big->responseState(), ClientRequest::CANCELED);
        EXPECT_THROW(connection->request(get("/x")), PriorRequestFailedException);

        // Destroying an exchange whose response was never read aborts it.
        ClientConnection::ptr other = connectTo(io, peer.port());
        // The returned exchange is a temporary, destroyed at the end of this statement with its
        // response never read.
        send(*other, "/unread");
        EXPECT_FALSE(other->newRequestsAllowed());
        EXPECT_THROW(other->request(get("/x")), PriorRequestFailedException);

        // finish() skips a body nobody asked for and keeps the connection.
        ClientConnection::ptr third = connectTo(io, peer.port());
        ClientRequest::ptr skipped = send(*third, "/big");
        // No one asked for this body, so finish() reads past it and the connection stays usable.
        skipped->finish();
        ClientRequest::ptr head = send(*third, "/big", HEAD);
        head->finish();
        // The HEAD answer declares a length of 5 but carries no body, so the answer to /after
        // follows directly.
        EXPECT_EQ(head->response().entity.contentLength, 5u);
        EXPECT_EQ(bodyOf(*send(*third, "/after")), "/after");
    });
}

TEST_F(HttpClientConnection, MultipartTunnelAndEmptyBodies)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        ClientRequest::ptr multipart = send(*connection, "/multipart");
        Multipart::ptr reader = multipart->responseMultipart();
        // A second call returns the same multipart reader.
        EXPECT_EQ(multipart->responseMultipart(), reader);
        std::shared_ptr<BodyPart> part = reader->nextPart();
        ASSERT_TRUE(part);
        EXPECT_EQ(CodecTest::readAll(*part->stream()), "one");
        // finish() skips the parts left unread and completes the exchange.
        multipart->finish();
        EXPECT_EQ(multipart->responseState(), ClientRequest::COMPLETE);

        // Content-Length 0 completes at once and the next answer follows.
        ClientRequest::ptr empty = send(*connection, "/empty");
        empty->ensureResponse();
        EXPECT_EQ(empty->responseState(), ClientRequest::COMPLETE);
        EXPECT_EQ(bodyOf(*send(*connection, "/after")), "/after");

        ClientRequest::ptr noBoundary = send(*connection, "/multipart-no-boundary");
        EXPECT_THROW(noBoundary->responseMultipart(), MissingMultipartBoundaryException);
        noBoundary->finish();

        ClientConnection::ptr tunnel = connectTo(io, peer.port());
        Request connect = get("/");
        connect.requestLine.method = CONNECT;
        ClientRequest::ptr request = tunnel->request(connect);
        request->doRequest();
        EXPECT_EQ(request->requestState(), ClientRequest::COMPLETE);
        // After a CONNECT, connectionStream() hands over the raw connection. The connection then
        // takes no more HTTP requests.
        Stream::ptr raw = request->connectionStream();
        EXPECT_EQ(request->response().statusLine.status, 200);
        EXPECT_EQ(CodecTest::readAll(*raw), "tunnel");
        EXPECT_FALSE(tunnel->newRequestsAllowed());
    });
}

TEST_F(HttpClientConnection, LimitsAndIdleTimer)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        // After two requests, newRequestsAllowed() turns false. The limit is only reported, and a
        // third request still goes through.
        connection->requestLimit = 2;
        bodyOf(*send(*connection, "/1"));
        EXPECT_TRUE(connection->newRequestsAllowed());
        bodyOf(*send(*connection, "/2"));
        EXPECT_FALSE(connection->newRequestsAllowed());
        // The owner keeps the limit; the connection still takes a request.
        EXPECT_EQ(bodyOf(*send(*connection, "/3")), "/3");

        std::atomic<int> fired{0};
        // Arms the idle timer while no exchange is open.
        connection->idleTimeout(200000, [&] { ++fired; });
        ClientRequest::ptr request = send(*connection, "/4");  // cancels the armed timer
        // The sleep runs while exchange /4 is still open, and the timer must not fire during it.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(fired.load(), 0);
        request->finish();
        // Polls up to 100 times, 20 ms apart, for the timer armed again when /4 finishes. It must
        // fire exactly once.
        for (int i = 0; i < 100 && !fired.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(fired.load(), 1);
        // Disarms the timer with no callback, so it cannot fire after the test ends.
        connection->idleTimeout(~0ull, nullptr);
    });
}

TEST_F(HttpClientConnection, RequestLoggingHidesCredentials)
{
    {
        TestSupport::CapturedLog log("quarnel:http:client", Quarnel::DEBUG);
        run([&] {
            ClientConnection::ptr connection = connectTo(io, peer.port());
            Request request = get("/secret?access_token=tok123");
            // The DEBUG log may show the scheme but not the credential, the access_token value in
            // the query, or the digest response value.
            request.request.authorization = {"Basic", "dXNlcjpwYXNz", {}};
            ClientRequest::ptr basic = connection->request(request);
            basic->doRequest();
            bodyOf(*basic);
            Request digest = get("/d");
            digest.request.authorization = {"Digest", "", {{"username", "bob"}, {"response", "abcdef0123"}}};
            ClientRequest::ptr digested = connection->request(digest);
            digested->doRequest();
            bodyOf(*digested);
        });
        std::string all;
        for (const std::string& line : log.texts())
            all += line + "\n";
        EXPECT_NE(all.find("Authorization: Basic"), std::string::npos);
        EXPECT_EQ(all.find("dXNlcjpwYXNz"), std::string::npos);
        EXPECT_EQ(all.find("tok123"), std::string::npos);
        EXPECT_EQ(all.find("abcdef0123"), std::string::npos);
        EXPECT_NE(all.find("HTTP/1.1 200 OK"), std::string::npos);
    }
    TestSupport::CapturedLog log("quarnel:http:client", Quarnel::VERBOSE);
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        bodyOf(*send(*connection, "/v"));
    });
    std::vector<std::string> lines = log.texts();
    // At VERBOSE level the exchange gives exactly two lines, and the first is the request line
    // with no headers.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" GET /v HTTP/1.1"), std::string::npos);
    EXPECT_EQ(lines[0].find("Host"), std::string::npos);
}

TEST_F(HttpClientConnection, ReadTimeoutWaitsForTheUploadAndSitsUnderTheBuffer)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        ASSERT_TRUE(connection->timeoutStream());
        auto top = std::dynamic_pointer_cast<FilterStream>(connection->stream);
        ASSERT_TRUE(top);
        // The top of the connection's stack is a filter whose parent is the timeout stream, which
        // puts the timeout under the buffer.
        EXPECT_EQ(top->parent(), connection->timeoutStream());
        connection->readTimeout = 5000000;

        Request put = get("/echo", PUT);
        put.entity.contentLength = 3;
        ClientRequest::ptr request = connection->request(put);
        // While the request body is still being written, the read timeout stays at the largest
        // value. The 5000000 read timeout is applied only once the body is closed.
        EXPECT_EQ(connection->timeoutStream()->readTimeout(), ~0ull);
        Stream::ptr body = request->requestStream();
        CodecTest::writeAll(*body, "abc");
        EXPECT_EQ(connection->timeoutStream()->readTimeout(), ~0ull);
        body->close();
        EXPECT_EQ(connection->timeoutStream()->readTimeout(), 5000000u);
        bodyOf(*request);
    });
}

TEST_F(HttpClientConnection, CancellingAWaitingReaderWakesItWithAnAbort)
{
    run([&] {
        ClientConnection::ptr connection = connectTo(io, peer.port());
        ClientRequest::ptr first = send(*connection, "/one");
        ClientRequest::ptr second = send(*connection, "/two");
        std::atomic<bool> aborted{false};
        std::vector<std::function<void()>> work = {
            [&] {
                try {
                    second->ensureResponse();
                } catch (const OperationAbortedException&) {
                    aborted = true;
                }
            },
            [&] {
                // Cancels only once the second exchange is waiting for its turn to read. This
                // shows that a blocked reader is woken with OperationAbortedException.
                while (second->responseState() != ClientRequest::WAITING)
                    Scheduler::yield();
                second->cancel();
            }};
        runInParallel(work);
        EXPECT_TRUE(aborted.load());
        EXPECT_EQ(second->responseState(), ClientRequest::CANCELED);
        // The earlier exchange is not affected; the connection takes no more.
        EXPECT_EQ(bodyOf(*first), "/one");
        EXPECT_THROW(connection->request(get("/x")), PriorRequestFailedException);
    });
}

TEST_F(HttpClientConnection, ConnectionsAreNumberedAndLogged)
{
    TestSupport::CapturedLog log("quarnel:http:client", Quarnel::TRACE);
    uint64_t first = 0, second = 0;
    run([&] {
        first = connectTo(io, peer.port())->id();
        second = connectTo(io, peer.port())->id();
    });
    // Connection ids run consecutively, and the first trace line names the connection by its id.
    EXPECT_EQ(second, first + 1);
    const std::vector<std::string> lines = log.texts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ClientConnection " + std::to_string(first) + " = ", 0), 0u) << lines[0];
}

TEST_F(HttpClientConnection, AFailedRequestFailsTheWritersBehindIt)
{
    run([&] {
        // A value that would split the request is refused before anything is written.
        ClientConnection::ptr connection = connectTo(io, peer.port());
        Request bad = get("/x");
        // The CRLF inside the value would start a new header line, so doRequest refuses the head
        // with InvalidMessageHeaderException.
        bad.entity.extension["X-Bad"] = "a\r\nInjected: 1";
        ClientRequest::ptr first = connection->request(bad);
        std::atomic<bool> refused{false};
        // The first task queues a request behind the failing one. That request must be refused
        // with PriorRequestFailedException once the first request fails.
        std::vector<std::function<void()>> work = {
            [&] {
                try {
                    connection->request(get("/queued"));
                } catch (const PriorRequestFailedException&) {
                    refused = true;
                }
            },
            [&] {
                Scheduler::yield();
                EXPECT_THROW(first->doRequest(), InvalidMessageHeaderException);
            }};
        runInParallel(work);
        EXPECT_TRUE(refused.load());
        EXPECT_EQ(first->requestState(), ClientRequest::ERROR);
        // The failed request is left in ERROR and refuses to give a body stream.
        EXPECT_THROW(first->requestStream(), PriorRequestFailedException);
        EXPECT_FALSE(connection->newRequestsAllowed());
        EXPECT_THROW(connection->request(get("/y")), PriorRequestFailedException);

        // Only gzip and deflate may come before the last request coding.
        ClientConnection::ptr other = connectTo(io, peer.port());
        Request coded = get("/echo", POST);
        // br ahead of chunked is refused when the request stream is asked for, and the connection
        // then takes no more requests.
        coded.general.transferEncoding = {{"br", {}}, {"chunked", {}}};
        ClientRequest::ptr request = other->request(coded);
        EXPECT_THROW(request->requestStream(), InvalidTransferEncodingException);
        EXPECT_FALSE(other->newRequestsAllowed());
    });
}
