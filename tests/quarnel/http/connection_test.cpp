/*
 * Checks the message framing of Connection: which request or response carries a body, how
 * getStream stacks decoders over the transport for reading and writing, that Content-Length is
 * enforced as a limit, and how NotifyStream passes on its end, close, flush and failure callbacks.
 * The helpers build gzip and chunked wire bytes by hand and give a transport that offers neither
 * find nor unread. below walks from a filter to its parent, so the tests can check the order of
 * the layers.
 */
#include "quarnel/http/connection.h"

#include <gtest/gtest.h>

#include "quarnel/http/chunked.h"
#include "quarnel/http/parser.h"
#include "quarnel/streams/limited.h"
#include "quarnel/streams/singleplex.h"
#include "quarnel/streams/zlib.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Closing the GzipStream writes out the end of the compressed data, so only after close does the
// memory stream hold a complete gzip body.
std::string gzipped(const std::string& data)
{
    auto memory = std::make_shared<MemoryStream>();
    GzipStream gzip(std::make_shared<CodecTest::WriteOnlyStream>(memory));
    gzip.write(data.data(), data.size());
    gzip.close();
    return CodecTest::contents(*memory);
}

// Writes each piece as a hex size line, the data and a CRLF, and ends with "0\r\n" but no blank
// line, so the caller appends the trailer. For example "hello" in pieces of 3 gives
// "3\r\nhel\r\n2\r\nlo\r\n0\r\n".
std::string chunked(const std::string& data, size_t piece)
{
    std::string out;
    for (size_t at = 0; at < data.size(); at += piece) {
        const std::string part = data.substr(at, piece);
        // 20 bytes hold up to 16 hex digits of a 64-bit size, the CRLF and the terminating NUL.
        char size[20];
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n";
}

// A transport without find or unread, as a socket stream.
std::shared_ptr<Connection> connectionOver(const std::string& bytes)
{
    return std::make_shared<Connection>(
        std::make_shared<CodecTest::ShortReadStream>(CodecTest::memoryWith(bytes), 5));
}

template <class T>
bool is(const Stream::ptr& stream)
{
    return dynamic_cast<T*>(stream.get()) != nullptr;
}

// The cast is unchecked; the caller must pass a stream that really is a FilterStream.
Stream::ptr below(const Stream::ptr& stream)
{
    return static_cast<FilterStream*>(stream.get())->parent();
}

}  // namespace

TEST(HttpConnection, WhichMessagesHaveABody)
{
    // ~0ull as the length stands for no Content-Length given, as the end-of-connection case in
    // ContentLengthIsAStrictLimit shows.
    auto headers = [](std::vector<std::string> codings, uint64_t length, std::string type = "") {
        std::pair<GeneralHeaders, EntityHeaders> h;
        for (auto& c : codings)
            h.first.transferEncoding.push_back({c, {}});
        h.second.contentLength = length;
        h.second.contentType.type = type;
        return h;
    };
    // Status 0 marks a request. The table shows that a 200 answer to CONNECT has no body but a 407
    // does, that chunked is matched in any case while "multipart" is matched exactly, that a
    // length of 0 counts as a body only with includeEmpty, and that the lower-case method "head"
    // is not treated as HEAD.
    struct Case {
        std::pair<GeneralHeaders, EntityHeaders> headers;
        std::string method;
        int status;
        bool includeEmpty;
        bool body;
    } cases[] = {
        {headers({}, 5), "CONNECT", 200, false, false},
        {headers({}, 5), "CONNECT", 407, false, true},
        {headers({}, 5), "CONNECT", 0, false, false},
        {headers({"chunked"}, ~0ull), "TRACE", 0, false, false},
        {headers({}, 100), "GET", 304, false, false},
        {headers({}, 100), "HEAD", 200, false, false},
        {headers({"chunked"}, ~0ull), "GET", 204, false, false},
        {headers({}, 100), "GET", 101, false, false},
        {headers({}, ~0ull), "POST", 0, false, false},
        {headers({}, ~0ull), "GET", 200, false, true},
        {headers({}, 0), "PUT", 0, false, false},
        {headers({}, 0), "PUT", 0, true, true},
        {headers({"IDENTITY"}, 0), "GET", 200, false, false},
        {headers({"identity", "Chunked"}, ~0ull), "POST", 0, false, true},
        {headers({}, ~0ull, "multipart"), "POST", 0, false, true},
        {headers({}, ~0ull, "Multipart"), "POST", 0, false, false},
        {headers({}, ~0ull, "Multipart"), "GET", 200, false, true},
        {headers({}, 3), "head", 200, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.status));
        EXPECT_EQ(Connection::hasMessageBody(c.headers.first, c.headers.second, c.method, c.status, c.includeEmpty),
                  c.body);
    }
}

TEST(HttpConnection, GzipThenChunkedStacksFromTheWireOutwards)
{
    const std::string data = TestSupport::sampleData(50000);
    // The gzip data is chunked in 777-byte pieces and followed by a trailer, the blank line and
    // "NEXT", which stands for the next message on the same connection.
    auto connection = connectionOver(chunked(gzipped(data), 777) + "X-Sum: 1\r\n\r\nNEXT");
    // The connection's stream offers find even though the transport built by connectionOver does
    // not.
    EXPECT_TRUE(connection->stream->supportsFind());

    GeneralHeaders general;
    // Codings are listed in the order they were applied, so chunked, the last one, sits directly
    // over the connection and gzip above it. The Content-Length of 10 does not cut the chunked
    // body short.
    general.transferEncoding = {{"gzip", {}}, {"chunked", {}}};
    EntityHeaders entity;
    entity.contentLength = 10;
    int done = 0;
    // The final true asks for the read side of the body; the write test passes false.
    NotifyStream::ptr body = connection->getStream(general, entity, [&] { ++done; }, nullptr, true);
    Stream::ptr layer = below(body);
    EXPECT_TRUE(is<GzipStream>(layer));
    layer = below(layer);
    EXPECT_TRUE(is<ChunkedStream>(layer));
    EXPECT_TRUE(is<SingleplexStream>(below(layer)));

    EXPECT_EQ(CodecTest::readAll(*body, 4096), data);
    // At least once, because the end callback can fire again on every read at the end, as the
    // NotifyStream test shows.
    EXPECT_GE(done, 1);
    // The trailer and the next message stay on the connection.
    EntityHeaders trailer;
    // The chunked layer stops right after "0\r\n", so the trailer is still on the connection to be
    // parsed.
    TrailerParser parser(trailer);
    parser.run(*connection->stream);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(trailer.extension.at("X-Sum"), "1");
    EXPECT_EQ(CodecTest::readAll(*connection->stream), "NEXT");
    // Closing the body leaves the connection open.
    body->close();
}

TEST(HttpConnection, ContentLengthIsAStrictLimit)
{
    GeneralHeaders general;
    EntityHeaders entity;
    entity.contentLength = 10;
    auto connection = connectionOver("0123456789NEXT");
    NotifyStream::ptr body = connection->getStream(general, entity, nullptr, nullptr, true);
    EXPECT_TRUE(is<LimitedStream>(below(body)));
    EXPECT_EQ(CodecTest::readAll(*body), "0123456789");
    EXPECT_EQ(CodecTest::readAll(*connection->stream), "NEXT");

    auto cut = connectionOver("0123");
    int failed = 0;
    // The transport holds only 4 of the 10 declared bytes, so reading fails with
    // UnexpectedEofException and the failure callback fires exactly once.
    NotifyStream::ptr shortBody = cut->getStream(general, entity, nullptr, [&] { ++failed; }, true);
    EXPECT_THROW(CodecTest::readAll(*shortBody), UnexpectedEofException);
    EXPECT_EQ(failed, 1);

    entity.contentLength = ~0ull - 1;
    // A length of ~0ull - 1 is refused as soon as getStream is called, before anything is read.
    EXPECT_THROW(cut->getStream(general, entity, nullptr, nullptr, true), InvalidMessageHeaderException);

    // Without a length or coding, a response runs to the end of the connection.
    entity.contentLength = ~0ull;
    auto open = connectionOver("all of it");
    EXPECT_EQ(CodecTest::readAll(*open->getStream(general, entity, nullptr, nullptr, true)), "all of it");
}

TEST(HttpConnection, ChunkedRequestBodyOnTheWriteSide)
{
    auto memory = std::make_shared<MemoryStream>();
    Connection connection(memory);
    GeneralHeaders general;
    general.transferEncoding = {{"chunked", {}}};
    int closed = 0;
    // On the write side chunked framing is added, and closing the write half writes the last chunk
    // and fires the close callback once. The connection's stream has to be flushed before the
    // bytes show up in memory.
    NotifyStream::ptr body = connection.getStream(general, EntityHeaders(), [&] { ++closed; }, nullptr, false);
    body->write("abc", 3);
    body->close(Stream::WRITE);
    connection.stream->flush();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(CodecTest::contents(*memory), "3\r\nabc\r\n0\r\n");
}

TEST(HttpNotifyStream, CallbacksAndFailuresPassThrough)
{
    auto notify = std::make_shared<NotifyStream>(CodecTest::memoryWith("ab"), false);
    int eof = 0, closed = 0, failed = 0, flushed = 0;
    notify->notifyOnEof = [&] { ++eof; };
    notify->notifyOnClose([&] { ++closed; });
    notify->notifyOnException = [&] { ++failed; };
    notify->notifyOnFlush = [&] { ++flushed; };
    EXPECT_EQ(CodecTest::readAll(*notify), "ab");
    char c;
    // Every read at the end, even one of zero bytes, returns 0 and calls the end callback again,
    // so the count goes from 1 to 2.
    EXPECT_EQ(notify->read(&c, 0), 0u);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(notify->read(&c, 1), 0u);
    EXPECT_EQ(eof, 2);
    notify->flush(false);
    EXPECT_EQ(flushed, 1);
    // The close callback fires on every close, even a repeated one, until it is cleared with
    // nullptr.
    notify->close();
    notify->close();
    EXPECT_EQ(closed, 2);
    notify->notifyOnClose(nullptr);
    notify->close();
    EXPECT_EQ(closed, 2);

    auto failing = std::make_shared<NotifyStream>(
        std::make_shared<ChunkedStream>(CodecTest::memoryWith("zz\r\n"), false), true);
    failing->notifyOnException = [&] { ++failed; };
    EXPECT_THROW(CodecTest::readAll(*failing), InvalidChunkException);
    EXPECT_EQ(failed, 1);
    // A callback that throws replaces the failure.
    failing->notifyOnException = [] { throw std::runtime_error("closed"); };
    EXPECT_THROW(CodecTest::readAll(*failing), std::runtime_error);
}
