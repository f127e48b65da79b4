/*
 * Tests the multipart reader and writer. Every reading test wraps a body in a stream that cannot
 * seek and returns short reads, builds a Multipart over it with a boundary, and calls nextPart
 * until it returns null, reading each part's stream or leaving it unread. Together they cover the
 * close delimiter and the finished callback, parts that are skipped, delimiters that straddle a
 * read window, padding on the delimiter line, broken bodies, and boundary checks. The rest cover
 * writing parts with their headers, reading a body that python's email package wrote, and freeing
 * both objects when an unfinished part is dropped.
 */
#include "quarnel/http/multipart.h"

#include <gtest/gtest.h>

#include "quarnel/streams/buffered.h"
#include "support/peer_process.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;

namespace {

// A body as it comes off a connection: no seek, short reads.
Stream::ptr body(const std::string& bytes, size_t maxRead = 3)
{
    // With the default maxRead of 3, delimiters and header lines arrive cut across several reads.
    return std::make_shared<CodecTest::ShortReadStream>(CodecTest::memoryWith(bytes), maxRead);
}

// A stream whose find looks only at sanitySize bytes (as a memory stream's does), so that a delimiter
// beginning inside the window but ending past it is not seen unless the caller widens the window.
class NarrowFindStream : public FilterStream {
public:
    // The BufferedStream gives the test a find over a parent that cannot seek. Reads go straight
    // to that buffered parent.
    explicit NarrowFindStream(Stream::ptr parent) : FilterStream(std::make_shared<BufferedStream>(parent), true) {}
    size_t read(Buffer& buffer, size_t len) override { return parent()->read(buffer, len); }
    ptrdiff_t find(const std::string& delimiter, size_t sanitySize, bool throwIfNotFound) override
    {
        // An all-ones sanitySize asks for a search with no window, so it is passed on untouched.
        if (sanitySize == ~size_t(0))
            return parent()->find(delimiter, sanitySize, throwIfNotFound);
        // The buffered parent finds a match that begins up to sanitySize; here it must end within it.
        ptrdiff_t at = parent()->find(delimiter, sanitySize, throwIfNotFound);
        // A match that begins inside the window but runs past it is reported as not found, as -1 -
        // sanitySize. For example, with sanitySize 10, a 12-byte delimiter found at 5 ends at 17,
        // so the result is -11.
        if (at >= 0 && size_t(at) + delimiter.size() > sanitySize)
            return -1 - ptrdiff_t(sanitySize);
        return at;
    }
};

// Reads each part whole, in pieces of the given size, before calling nextPart again. A part
// without a Content-Type gives "/", since both fields are empty.
std::vector<std::pair<std::string, std::string>> readParts(Multipart& multipart, size_t piece = 4096)
{
    std::vector<std::pair<std::string, std::string>> parts;
    while (BodyPart::ptr part = multipart.nextPart()) {
        std::string type = part->headers.contentType.type + "/" + part->headers.contentType.subtype;
        parts.emplace_back(type, CodecTest::readAll(*part->stream(), piece));
    }
    return parts;
}

}  // namespace

TEST(HttpMultipart, OnePartAndTheFinishedCallbackOnce)
{
    // The close delimiter is followed by a CRLF, by nothing at all, or by blanks and an epilogue.
    for (const std::string ending : {"\r\n", "", "  \r\nepilogue"}) {
        SCOPED_TRACE(ending);
        auto multipart = std::make_shared<Multipart>(
            body("preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b--" + ending), "b");
        int finished = 0;
        // The counter shows the callback runs exactly once, even though nextPart is called again
        // after the end.
        multipart->multipartFinished = [&] { ++finished; };
        BodyPart::ptr part = multipart->nextPart();
        ASSERT_TRUE(part);
        EXPECT_EQ(part->headers.contentType.type, "text");
        EXPECT_EQ(CodecTest::readAll(*part->stream()), "one");
        // A body that ends right after the close delimiter is complete.
        EXPECT_FALSE(multipart->nextPart());
        EXPECT_FALSE(multipart->nextPart());
        EXPECT_EQ(finished, 1);
    }
}

TEST(HttpMultipart, UnreadPartsAreSkippedAndOneByteReadsWork)
{
    const std::string text = "--b\r\n\r\nfirst part\r\n--b\r\nContent-Type: a/b\r\n\r\nsecond\r\n--b--\r\n";
    auto skipping = std::make_shared<Multipart>(body(text), "b");
    // The first part is never read: the next nextPart call has to move past its body.
    ASSERT_TRUE(skipping->nextPart());
    BodyPart::ptr second = skipping->nextPart();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->headers.contentType.subtype, "b");
    EXPECT_EQ(CodecTest::readAll(*second->stream(), 1), "second");
    EXPECT_FALSE(skipping->nextPart());

    auto oneByte = std::make_shared<Multipart>(body(text), "b");
    // The same body read one byte at a time. The first part has no Content-Type, hence "/".
    EXPECT_EQ(readParts(*oneByte, 1), (std::vector<std::pair<std::string, std::string>>{{"/", "first part"},
                                                                                       {"a/b", "second"}}));
}

// Wherever a read's window ends inside the delimiter, the part still stops before it.
TEST(HttpMultipart, DelimiterStraddlingTheReadWindowIsFound)
{
    const std::string data = "0123456789";
    const std::string text = "--boundary\r\n\r\n" + data + "\r\n--boundary--\r\n";
    // The piece size runs from 1 to 24. With maxRead 64 the whole 40-byte text arrives in one
    // read, so the piece size is the only thing that changes from round to round.
    for (size_t piece = 1; piece <= data.size() + 14; ++piece) {
        SCOPED_TRACE(piece);
        auto multipart = std::make_shared<Multipart>(std::make_shared<NarrowFindStream>(body(text, 64)), "boundary");
        EXPECT_EQ(readParts(*multipart, piece), (std::vector<std::pair<std::string, std::string>>{{"/", data}}));
    }
}

TEST(HttpMultipart, DelimiterLinePadding)
{
    // Spaces and a tab after the boundary on the delimiter line are accepted.
    auto padded = std::make_shared<Multipart>(body("--b \t\r\n\r\nx\r\n--b--\r\n"), "b");
    EXPECT_EQ(readParts(*padded).size(), 1u);

    // Other characters after the boundary make the delimiter line invalid.
    auto bad = std::make_shared<Multipart>(body("--bxy z\r\n\r\nx\r\n--b--\r\n"), "b");
    EXPECT_THROW(bad->nextPart(), InvalidMultipartBoundaryException);
}

TEST(HttpMultipart, BrokenBodiesFail)
{
    // The part starts fine, but its body ends with no delimiter, so only reading it fails.
    auto cutInPart = std::make_shared<Multipart>(body("--b\r\n\r\npart without end"), "b");
    BodyPart::ptr part = cutInPart->nextPart();
    ASSERT_TRUE(part);
    EXPECT_THROW(CodecTest::readAll(*part->stream()), UnexpectedEofException);

    // The part's head never reaches its blank line.
    auto cutInHead = std::make_shared<Multipart>(body("--b\r\nContent-Type: a/b\r\n"), "b");
    EXPECT_THROW(cutInHead->nextPart(), HTTP::IncompleteMessageHeaderException);

    // A space inside a header name.
    auto badHead = std::make_shared<Multipart>(body("--b\r\nBad Header: 1\r\n\r\nx\r\n--b--\r\n"), "b");
    EXPECT_THROW(badHead->nextPart(), HTTP::BadMessageHeaderException);

    // The body never has an opening delimiter.
    auto noDelimiter = std::make_shared<Multipart>(body("no delimiter at all"), "b");
    EXPECT_THROW(noDelimiter->nextPart(), UnexpectedEofException);
}

TEST(HttpMultipart, BoundaryCheck)
{
    // Trailing blanks are allowed, as are all the punctuation characters listed in the second
    // case. A space, quote, semicolon or tab inside the boundary makes the constructor throw.
    EXPECT_NO_THROW(Multipart(body(""), "abc  "));
    EXPECT_NO_THROW(Multipart(body(""), "'()+_,-./:=?09azAZ"));
    for (const char* boundary : {"a c", "a\"c", "a;c", "a\tc"})
        EXPECT_THROW(Multipart(body(""), boundary), InvalidMultipartBoundaryException) << boundary;
    // "abc  " is stored as "--abc": the trailing blanks are not part of the delimiter.
    auto trimmed = std::make_shared<Multipart>(body("--abc\r\n\r\nx\r\n--abc--\r\n"), "abc  ");
    EXPECT_EQ(readParts(*trimmed).size(), 1u);
}

TEST(HttpMultipart, WritesPartsWithTheirHeaders)
{
    auto memory = std::make_shared<MemoryStream>();
    // On a write-only stream, each nextPart starts a new part in the output.
    auto multipart = std::make_shared<Multipart>(std::make_shared<CodecTest::WriteOnlyStream>(memory), "b");
    for (const char* text : {"body 1", "body 2"}) {
        BodyPart::ptr part = multipart->nextPart();
        // Headers set before stream() is called are written ahead of that part's body.
        if (std::string(text) == "body 2")
            part->headers.contentType = {"text", "plain", {}};
        Stream::ptr stream = part->stream();
        // stream() returns the same stream each time it is called.
        EXPECT_EQ(part->stream(), stream);
        stream->write(text, 6);
        stream->close();
    }
    // The output ends at "body 2" with no close delimiter, as the test never finishes the
    // multipart itself. The first part has no headers, so its delimiter line is followed straight
    // away by the blank line.
    EXPECT_EQ(CodecTest::contents(*memory),
              "--b\r\n\r\nbody 1\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody 2");
}

// A body made by python's email package reads back part by part.
TEST(HttpMultipart, ReadsWhatPythonWrites)
{
    // The script builds a text part with an inner CRLF and an application part of 254 byte values
    // repeated 40 times (10160 bytes), whose encoder does nothing so the bytes stay raw. The
    // boundary uses unusual allowed characters. Everything up to the first blank line, the
    // top-level head, is cut off, so the output begins with the preamble.
    const char* script = R"PY(
import email.policy, sys
from email.mime.multipart import MIMEMultipart
from email.mime.application import MIMEApplication
from email.mime.text import MIMEText
m = MIMEMultipart('mixed', boundary="=_py'(b)+,-./:?x")
m.preamble = 'preamble'
m.attach(MIMEText('hello\r\nworld', 'plain'))
m.attach(MIMEApplication(bytes(b for b in range(256) if b not in (10, 13)) * 40, 'octet-stream', _encoder=lambda p: None))
body = m.as_bytes(policy=email.policy.HTTP)
sys.stdout.buffer.write(body[body.index(b'\r\n\r\n') + 4:])
)PY";
    std::string output;
    ASSERT_EQ(TestPeers::runCommand({"python3", "-c", script}, &output), 0) << output;
    // Reads come off the body up to 1000 bytes at a time, while parts are read in pieces of 333,
    // so the two sizes fall out of step.
    auto multipart = std::make_shared<Multipart>(body(output, 1000), "=_py'(b)+,-./:?x");
    std::string bytes;
    // Rebuilds the expected payload: every byte value except LF and CR, 40 times over.
    for (int i = 0; i < 40; ++i)
        for (int c = 0; c < 256; ++c)
            if (c != '\n' && c != '\r')
                bytes += char(c);
    auto parts = readParts(*multipart, 333);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (std::pair<std::string, std::string>{"text/plain", "hello\r\nworld"}));
    EXPECT_EQ(parts[1].first, "application/octet-stream");
    // The payload leaves out line-end bytes, which the email package would rewrite.
    EXPECT_TRUE(parts[1].second == bytes) << parts[1].second.size();
}

// A caller that lets go of an unfinished part and its multipart frees both.
TEST(HttpMultipart, DroppedUnfinishedPartFreesItsMultipart)
{
    // The weak pointer watches the multipart without keeping it alive.
    std::weak_ptr<Multipart> weak;
    {
        auto multipart = std::make_shared<Multipart>(body("--b\r\n\r\nnever read\r\n--b--\r\n"), "b");
        weak = multipart;
        BodyPart::ptr part = multipart->nextPart();
        ASSERT_TRUE(part);
    }
    // Expired means nothing the part holds keeps its multipart alive once both leave scope.
    EXPECT_TRUE(weak.expired());
}
