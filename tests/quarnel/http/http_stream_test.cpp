// The HTTP entity stream through a broker chain: against nginx (one GET for a whole read, a body cut by
// the transport and resumed with Range and If-Range, an entity replaced between reads) and against a
// scripted peer that cuts a body before its announced length and answers the resumption with or without
// the entity tag, or that answers every range with a few hundred bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "quarnel/http/broker_factory.h"
#include "quarnel/http/client.h"
#include "quarnel/http/http_stream.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/buffer.h"
#include "quarnel/streams/filter.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "support/sample_data.h"
#include "support/tls_peers.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Ends the first connection's data (as a peer that closes would) after `cutAt` bytes.
class CuttingStream : public FilterStream {
public:
    CuttingStream(Stream::ptr parent, uint64_t cutAt) : FilterStream(std::move(parent), true), m_left(cutAt) {}
    using FilterStream::read;
    using FilterStream::write;
    // Each read asks the parent for at most the bytes still allowed, so the cut falls exactly at
    // cutAt. For example, with cutAt 300000 and reads of 65536, four full reads leave 37856 bytes,
    // the fifth asks for only that much, and every read after it returns 0.
    size_t read(Buffer& buffer, size_t length) override {
        if (m_left == 0) return 0;
        const size_t n = parent()->read(buffer, std::min<uint64_t>(length, m_left));
        m_left -= n;
        return n;
    }
    // Writes pass through unchanged, so the request on the cut connection still goes out whole.
    size_t write(const Buffer& buffer, size_t length) override { return parent()->write(buffer, length); }

private:
    uint64_t m_left;
};

// Wraps only the first stream its parent broker hands out. Later connections, such as the one a
// resumption opens, come back unwrapped.
class CuttingBroker : public StreamBrokerFilter {
public:
    explicit CuttingBroker(uint64_t cutAt) : m_cutAt(cutAt) {}
    Stream::ptr getStream(const URI& uri) override {
        Stream::ptr stream = parent()->getStream(uri);
        // The counter is atomic, so only one caller can ever see 0. A cutAt of 0 leaves even the
        // first connection unwrapped.
        if (m_connections++ == 0 && m_cutAt) return std::make_shared<CuttingStream>(stream, m_cutAt);
        return stream;
    }

private:
    std::atomic<int> m_connections{0};
    uint64_t m_cutAt;
};

// Counts every occurrence, overlapping ones included, because the search restarts one byte after
// each match. The tests use it to count request lines such as "\"GET " in the access log.
size_t countOf(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

class HttpStreamNginx : public ::testing::Test {
protected:
    // The server echoes the Range and If-Range request headers back as X-Range and X-If-Range,
    // with "always" so they are added whatever the status, and it logs every request to the given
    // file. Under /dav/ it accepts PUT and creates missing directories.
    static TestPeers::NginxPeer::Options nginxOptions(const std::string& log) {
        TestPeers::NginxPeer::Options options;
        options.ipv6 = false;
        options.extraServerConfig = "access_log " + log + ";\n"
                                    "add_header X-Range \"$http_range\" always;\n"
                                    "add_header X-If-Range \"$http_if_range\" always;\n"
                                    "location /dav/ { dav_methods PUT; create_full_put_path on; }\n";
        return options;
    }

    // Runs before each test, so every test starts from the 1 MiB content as entity.bin.
    void SetUp() override { TestPeers::writeFile(nginx.root() + "/entity.bin", content); }

    // A nonzero cutAt puts a CuttingBroker in the chain as its stream broker filter, so the first
    // connection ends after that many bytes. The request broker is the first member of the
    // returned pair.
    void makeChain(uint64_t cutAt = 0) {
        RequestBrokerOptions options;
        options.ioManager = &io;
        if (cutAt) options.streamBrokerFilter = std::make_shared<CuttingBroker>(cutAt);
        broker = createRequestBroker(options).first;
    }

    // The callback records each number it is given when delays is set, and returns true only while
    // that number is below 5. The cut test expects exactly one call, with 1.
    HTTPStream::ptr open(std::vector<uint64_t>* delays = nullptr) {
        Request request;
        request.requestLine.uri = URI("http://127.0.0.1:" + std::to_string(nginx.httpPort()) + "/entity.bin");
        return std::make_shared<HTTPStream>(request, broker, [delays](uint64_t n) {
            if (delays) delays->push_back(n);
            return n < 5;
        });
    }

    // Reads a header that ends up in the entity's extension map. An absent header reads as "", so
    // a request sent without Range gives "" for X-Range.
    std::string header(HTTPStream& stream, const std::string& name) {
        const StringMap& extension = stream.response().entity.extension;
        auto it = extension.find(name);
        return it == extension.end() ? std::string() : it->second;
    }

    // Members are built in declaration order, so logs must come before nginx, whose options take
    // the log path from it.
    TestPeers::TempDir logs;
    TestPeers::NginxPeer nginx{nginxOptions(logs.file("access.log"))};
    IOManager io{2};
    RequestBroker::ptr broker;
    // 1 << 20 gives 1048576 bytes, well over the 65536-byte pieces the tests read.
    const std::string content = TestSupport::sampleData(1 << 20);
};

}  // namespace

// Reading the whole entity must take one plain GET: no HEAD to learn the size, and no Range
// header.
TEST_F(HttpStreamNginx, AWholeReadIsOneGetWithoutRange) {
    makeChain();
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        HTTPStream::ptr stream = open();
        EXPECT_EQ(CodecTest::readAll(*stream, 65536), content);
        EXPECT_EQ(header(*stream, "X-Range"), "");
        EXPECT_EQ(stream->size(), (long long)content.size());
    });
    // The log is read only after the fiber has finished, once every request is over.
    const std::string log = TestPeers::readFile(logs.file("access.log"));
    EXPECT_EQ(countOf(log, "\"GET "), 1u);
    EXPECT_EQ(countOf(log, "\"HEAD "), 0u);
}

// The first connection ends at 300000 of the 1048576 bytes. The resumption must then ask for an
// open-ended "bytes=N-" with N above 0, and send the entity's strong tag, quoted, as If-Range.
TEST_F(HttpStreamNginx, ACutBodyResumesWithRangeAndIfRange) {
    makeChain(300000);
    std::vector<uint64_t> delays;
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        HTTPStream::ptr stream = open(&delays);
        EXPECT_EQ(CodecTest::readAll(*stream, 65536), content);
        const std::string range = header(*stream, "X-Range");
        // ASSERT stops the lambda early, so substr(6) and stoull run only on a value that begins
        // with "bytes=".
        ASSERT_EQ(range.compare(0, 6, "bytes="), 0) << range;
        EXPECT_GT(std::stoull(range.substr(6)), 0u);
        EXPECT_EQ(range.back(), '-');
        EXPECT_EQ(header(*stream, "X-If-Range"), "\"" + stream->response().response.eTag.value + "\"");
    });
    // The callback ran once, with 1, for the single resumption.
    EXPECT_EQ(delays, std::vector<uint64_t>{1});
}

TEST_F(HttpStreamNginx, AnEntityReplacedBetweenReadsIsNeverJoined) {
    makeChain();
    // The replacement is 299000 bytes, so it cannot be mistaken for the 1 MiB original.
    const std::string replacement = TestSupport::sampleData(300000).substr(1000);
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        HTTPStream::ptr stream = open();
        stream->minimumReadSpan = 65536;
        Buffer buffer;
        // A read may return fewer bytes than asked, so the loop runs until exactly 65536 bytes
        // have been read.
        for (size_t got = 0; got < 65536;) got += stream->read(buffer, 65536 - got);
        TestPeers::writeFile(nginx.root() + "/entity.bin", replacement);
        EXPECT_THROW(stream->read(buffer, 65536), EntityChangedException);
        // Once the change is detected, the position reads 0, and a fresh read from there returns
        // the whole replacement.
        EXPECT_EQ(stream->seek(0, Stream::CURRENT), 0);
        EXPECT_EQ(CodecTest::readAll(*stream, 65536), replacement);
    });
}

// nginx logs how much of the body it sent once the client has gone.
TEST_F(HttpStreamNginx, ADownloadGivenUpIsNotReadToItsEnd) {
    // The file is 64 MiB (67108864 bytes), so a client that drained the rest after letting go
    // would show a count well above the 32 MiB bound checked below.
    TestPeers::writeFile(nginx.root() + "/large.bin", std::string(64 << 20, 'L'));
    makeChain();
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        Request request;
        request.requestLine.uri = URI("http://127.0.0.1:" + std::to_string(nginx.httpPort()) + "/large.bin");
        // No callback is given here.
        auto stream = std::make_shared<HTTPStream>(request, broker);
        Buffer buffer;
        EXPECT_GT(stream->read(buffer, 65536), 0u);
        stream.reset();
        // The next request finds the cut connection unusable, which lets it go.
        request.requestLine.uri = URI("http://127.0.0.1:" + std::to_string(nginx.httpPort()) + "/entity.bin");
        broker->request(request)->finish();
    });
    // The log line can appear after the fiber has finished, so the loop polls up to 500 times, 10
    // ms apart.
    std::string line;
    for (int i = 0; i < 500 && line.empty(); ++i) {
        const std::string log = TestPeers::readFile(logs.file("access.log"));
        const size_t at = log.find("/large.bin");
        if (at != std::string::npos) line = log.substr(at, log.find('\n', at) - at);
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(line.empty());
    // "/large.bin HTTP/1.1" 200 <bytes sent> ...
    const size_t status = line.find("\" 200 ");
    ASSERT_NE(status, std::string::npos) << line;
    // 32ull << 20 is 33554432 bytes, half the file.
    EXPECT_LT(std::stoull(line.substr(status + 6)), 32ull << 20) << line;
}

// Writing becomes one PUT: chunked when the size is unknown, with Content-Length when it is known (the
// PUT ends by itself once that much is written), and an empty one for an upload size of 0.
TEST_F(HttpStreamNginx, WritesArePuts) {
    makeChain();
    const std::string data = content.substr(0, 300000);
    struct Case {
        const char* name;
        uint64_t uploadSize;
        std::string data;
    };
    // An uploadSize of ~0ull stands for an unknown size, which gives the chunked PUT. The empty
    // case writes nothing at all.
    const Case cases[] = {{"chunked", ~0ull, data}, {"sized", data.size(), data}, {"empty", 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
            Request request;
            request.requestLine.uri =
                URI("http://127.0.0.1:" + std::to_string(nginx.httpPort()) + "/dav/" + c.name + ".bin");
            auto stream = std::make_shared<HTTPStream>(request, broker);
            stream->uploadSize = c.uploadSize;
            CodecTest::writeAll(*stream, c.data, {65536, 1000});
            // Closing the write side ends the PUT, after which the response is available. 201 is
            // the status nginx gives when it creates the file.
            stream->close(Stream::WRITE);
            EXPECT_EQ(stream->response().statusLine.status, 201);
        });
        // Checked after the fiber ends, against the file nginx stored on disk.
        EXPECT_EQ(TestPeers::readFile(nginx.root() + "/dav/" + c.name + ".bin"), c.data);
    }
}

class HttpStreamPeer : public ::testing::Test {
protected:
    // Waits until the scripted peer listens on the port. The members port and peer are set up
    // before this body runs, and port comes first so the peer's command line can carry it.
    HttpStreamPeer() { EXPECT_TRUE(TestPeers::waitForListener(AF_INET, port)); }

    HTTPStream::ptr open(const std::string& path) {
        RequestBrokerOptions options;
        options.ioManager = &io;
        Request request;
        request.requestLine.uri = URI("http://127.0.0.1:" + std::to_string(port) + path);
        // Each stream gets its own new broker. The callback returns true only while the number it
        // is given is below 3.
        return std::make_shared<HTTPStream>(request, createRequestBroker(options).first, [](uint64_t n) { return n < 3; });
    }

    uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess peer{{"python3", std::string(ULVO_SOURCE_DIR) + "/tests/quarnel/http/entity_peer.py",
                                 std::to_string(port)}};
    IOManager io{2};
};

// A body cut before its Content-Length, and answers that end before the entity's size: the rest is asked
// for again.
TEST_F(HttpStreamPeer, ABodyEndingBeforeTheEntitySizeIsResumed) {
    std::string expected;
    // 1024 bytes: the values 0 through 255, four times over.
    for (int i = 0; i < 1024; ++i) expected += char(i % 256);
    // Both paths are expected to yield the same 1024 bytes.
    for (const char* path : {"/tagged", "/capped"}) {
        SCOPED_TRACE(path);
        TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
            HTTPStream::ptr stream = open(path);
            EXPECT_EQ(CodecTest::readAll(*stream, 4096), expected);
        });
    }
}

TEST_F(HttpStreamPeer, AResumptionWithoutTheEntityTagIsAChange) {
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        HTTPStream::ptr stream = open("/untagged");
        EXPECT_THROW(CodecTest::readAll(*stream, 4096), EntityChangedException);
        // After the exception, the position reads 0.
        EXPECT_EQ(stream->seek(0, Stream::CURRENT), 0);
    });
}

// A weak tag is never sent as a precondition; the answer's tag and modification time tell a change.
TEST_F(HttpStreamPeer, AWeakTagResumesWithoutPreconditions) {
    std::string expected;
    for (int i = 0; i < 1024; ++i) expected += char(i % 256);
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        HTTPStream::ptr stream = open("/weak");
        EXPECT_EQ(CodecTest::readAll(*stream, 4096), expected);
        EXPECT_TRUE(stream->response().response.eTag.weak);
        // Reading again from the start must give the same bytes.
        stream->seek(0, Stream::BEGIN);
        EXPECT_EQ(CodecTest::readAll(*stream, 4096), expected);

        // A weak-tagged entity that the peer serves changed must throw, and the position then
        // reads 0.
        HTTPStream::ptr modified = open("/weak-modified");
        EXPECT_THROW(CodecTest::readAll(*modified, 4096), EntityChangedException);
        EXPECT_EQ(modified->seek(0, Stream::CURRENT), 0);
    });
}
