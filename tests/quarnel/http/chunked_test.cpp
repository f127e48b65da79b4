/*
 * Tests ChunkedStream in both directions. Reading runs over a buffered stream whose source hands
 * out only a few bytes per read, so size lines, extensions and line ends are split across reads.
 * The tests check that reading stops right after the last-chunk line and leaves the trailer in the
 * parent stream. They check that a malformed size line or line end gives an InvalidChunkException
 * with a kind and the offending line, and that a body cut short gives an UnexpectedEofException.
 * Both failures must repeat on every later read. Writing is checked chunk by chunk, and the output
 * must read back through a reading ChunkedStream.
 */
#include "quarnel/http/chunked.h"

#include <gtest/gtest.h>

#include "quarnel/streams/buffered.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// A connection's stream as the chunked layer sees it: buffered over a source that delivers maxRead bytes
// per read.
std::shared_ptr<BufferedStream> wire(const std::string& bytes, size_t maxRead = 7)
{
    // ShortReadStream caps each underlying read at maxRead bytes, so with maxRead 1 every size
    // line arrives one byte at a time.
    auto buffered = std::make_shared<BufferedStream>(
        std::make_shared<CodecTest::ShortReadStream>(CodecTest::memoryWith(bytes), maxRead));
    buffered->setPartialReads(true);
    return buffered;
}

std::string rest(Stream& stream)
{
    return CodecTest::readAll(stream);
}

// Returns the caught exception so the caller can check its kind and line. If nothing is thrown, it
// records a test failure and returns a default exception so the later checks still run.
template <class F>
InvalidChunkException chunkFailure(F f)
{
    try {
        f();
    } catch (const InvalidChunkException& e) {
        return e;
    }
    ADD_FAILURE() << "no InvalidChunkException";
    return InvalidChunkException();
}

}  // namespace

TEST(HttpChunked, ReadsChunksAndLeavesTheTrailer)
{
    const std::string data(26, 'x');
    // Every read granularity of the source is paired with every piece size asked of the chunked
    // stream, so chunk boundaries fall at many different offsets.
    for (size_t maxRead : {1, 3, 64}) {
        for (size_t piece : {1, 5, 4096}) {
            SCOPED_TRACE(std::to_string(maxRead) + "/" + std::to_string(piece));
            // The size 1a is hexadecimal for 26, the length of data, and its ";name=value"
            // extension is skipped. "3 ;x\n" shows that whitespace before an extension and a bare
            // LF line end are both accepted. "0\r\n" is the last chunk; the trailer and "next"
            // after it belong to the parent.
            auto parent = wire("1a;name=value\r\n" + data + "\r\n3 ;x\nabc\n0\r\nX-T: 1\r\n\r\nnext", maxRead);
            ChunkedStream chunked(parent, false);
            EXPECT_EQ(CodecTest::readAll(chunked, piece), data + "abc");
            // A zero-length read at the end returns 0, and so does every read after the end.
            EXPECT_EQ(chunked.read(nullptr, 0), 0u);
            Buffer buffer;
            EXPECT_EQ(chunked.read(buffer, 10), 0u);
            // The trailer and the bytes after it are still unread in the parent, so the chunked
            // layer consumed nothing past the last-chunk line.
            EXPECT_EQ(rest(*parent), "X-T: 1\r\n\r\nnext");
        }
    }
}

TEST(HttpChunked, ReadNeverTakesMoreThanAsked)
{
    auto parent = wire("5\r\nhello\r\n0\r\n\r\n");
    ChunkedStream chunked(parent, false);
    std::string got;
    // One byte is asked for at a time, and the loop ends on the first read that returns 0.
    for (char c; chunked.read(&c, 1) == 1;)
        got += c;
    EXPECT_EQ(got, "hello");
}

// Sizes are hexadecimal digits only, within what a stream position can count.
TEST(HttpChunked, RefusesSizeLinesThatAreNotHexDigits)
{
    // The refused lines are: non-hex text, an empty line, a leading space or sign, a 0x prefix,
    // text after the whitespace, and a digit after tabs. The last three are sizes of 17 digits or
    // of 8000000000000000 and above, which is past the largest signed 64-bit value.
    for (const std::string line : {"zz", "", " 1a", "+1a", "-1", "0x1a", "1a x", "1a\t\t2", "10000000000000000",
                                   "8000000000000000", "ffffffffffffffff"}) {
        SCOPED_TRACE(line);
        auto parent = wire(line + "\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n");
        ChunkedStream chunked(parent, false);
        InvalidChunkException e = chunkFailure([&] { rest(chunked); });
        EXPECT_EQ(e.kind(), InvalidChunkException::HEADER_LINE);
        // line() holds the size line as received, without its line end.
        EXPECT_EQ(e.line(), line);
        // The failure stays: the body is not mistaken for a complete one afterwards.
        EXPECT_THROW(rest(chunked), InvalidChunkException);
    }
    // Upper-case digits, leading zeros, trailing whitespace, and a tab before a quoted extension
    // all parse as 26.
    for (const std::string line : {"1A", "001a", "1a ", "1a\t;ext=\"v\""}) {
        auto parent = wire(line + "\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n");
        ChunkedStream chunked(parent, false);
        EXPECT_EQ(rest(chunked).size(), 26u) << line;
    }
    // 7fffffffffffffff is the largest size accepted. Only three bytes follow, so the failure is
    // end of data, not a bad size line.
    auto huge = wire("7fffffffffffffff\r\nabc");
    ChunkedStream chunked(huge, false);
    EXPECT_THROW(rest(chunked), UnexpectedEofException);
}

TEST(HttpChunked, TextWhereTheLineEndBelongsIsAnError)
{
    // The chunk of size 2 takes "xy", so "ab" stands where the CRLF after the chunk data is
    // expected.
    auto parent = wire("2\r\nxyab\r\n0\r\n\r\n");
    ChunkedStream chunked(parent, false);
    InvalidChunkException e = chunkFailure([&] { rest(chunked); });
    EXPECT_EQ(e.kind(), InvalidChunkException::CRLF_LINE);
    EXPECT_EQ(e.line(), "ab");
    EXPECT_THROW(rest(chunked), InvalidChunkException);

    // After a one-byte chunk, 9999 bytes follow with no line end at all. This is still reported as
    // CRLF_LINE, not as end of data.
    auto endless = wire("1\r\n" + std::string(10000, 'x'));
    ChunkedStream tooLong(endless, false);
    EXPECT_EQ(chunkFailure([&] { rest(tooLong); }).kind(), InvalidChunkException::CRLF_LINE);
}

// A body cut off anywhere before its last chunk lost data: it must never read as complete.
TEST(HttpChunked, CutOffBodyIsUnexpectedEndOfData)
{
    const std::string whole = "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
    // lastChunk is 18: "5\r\nhello\r\n" takes 10 bytes and "3\r\nabc\r\n" takes 8.
    const size_t lastChunk = whole.find("0\r\n");
    // The cuts run from the empty body up to and including the "0" of the last-chunk line (cut
    // 19). A cut mid-chunk and a cut between chunks must both fail.
    for (size_t cut = 0; cut <= lastChunk + 1; ++cut) {
        SCOPED_TRACE(cut);
        auto parent = wire(whole.substr(0, cut));
        ChunkedStream chunked(parent, false);
        EXPECT_THROW(rest(chunked), UnexpectedEofException);
        // The second read fails the same way, so a cut body never later reads as finished.
        EXPECT_THROW(rest(chunked), UnexpectedEofException);
    }
    // The body ends right after "0\r\n" with no trailer. It is still complete, because the chunked
    // layer does not read the trailer.
    auto complete = wire(whole.substr(0, lastChunk + 3));
    ChunkedStream chunked(complete, false);
    EXPECT_EQ(rest(chunked), "helloabc");
}

TEST(HttpChunked, WritesOneChunkPerWriteAndTheLastChunkOnClose)
{
    auto memory = std::make_shared<MemoryStream>();
    auto sink = std::make_shared<CodecTest::WriteOnlyStream>(memory);
    ChunkedStream chunked(sink, true);
    // Each write becomes one chunk of its own: "5\r\nhello\r\n".
    EXPECT_EQ(chunked.write("hello", 5), 5u);
    const std::string big(4096, 'b');
    Buffer buffer(big.data(), big.size());
    // 4096 bytes is 1000 in hexadecimal, which gives the size line "1000".
    EXPECT_EQ(chunked.write(buffer, 4096), 4096u);
    // Writing from a Buffer does not consume it: all 4096 bytes remain readable afterwards.
    EXPECT_EQ(buffer.readAvailable(), 4096u);
    // Closing the write side appends the last chunk "0\r\n" and passes the WRITE close on to the
    // sink.
    chunked.close(Stream::WRITE);
    EXPECT_EQ(CodecTest::contents(*memory), "5\r\nhello\r\n1000\r\n" + big + "\r\n0\r\n");
    EXPECT_EQ(sink->closes, std::vector<Stream::CloseType>{Stream::WRITE});

    // What it writes reads back, with the trailer the exchange adds.
    auto parent = wire(CodecTest::contents(*memory) + "\r\n");
    ChunkedStream reader(parent, false);
    EXPECT_EQ(rest(reader), "hello" + big);
}

TEST(HttpChunked, ClosingTheReadSideWritesNothing)
{
    auto memory = std::make_shared<MemoryStream>();
    auto sink = std::make_shared<CodecTest::WriteOnlyStream>(memory);
    ChunkedStream chunked(sink, false);
    // Closing only the read side neither writes a last chunk nor closes the sink.
    chunked.close(Stream::READ);
    EXPECT_EQ(CodecTest::contents(*memory), "");
    EXPECT_TRUE(sink->closes.empty());
}
