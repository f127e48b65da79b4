/*
 * Tests the HTTP head parsers: the response, trailer and list parsers, plus unquote and
 * trimWhitespace. parseResponse feeds the text to a ResponseParser in pieces, marks only the last
 * piece as the end of input, and records the parser's error, complete and limit flags together
 * with the bytes it took. Many tests compare the record from whole input with the record from the
 * same input cut at various offsets, so a parser has to carry half-read tokens from one run to the
 * next. richHead packs typed headers, repeated names and folded lines into one head, and
 * expectRichHead checks the typed record built from it. The last test applies random damage to
 * richHead and requires the whole and cut parses to serialize alike.
 */
#include "quarnel/http/parser.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "quarnel/streams/buffered.h"
#include "quarnel/streams/memory.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// consumed counts the bytes the parser took. It stops short of the text's end when the head
// finishes or fails early.
struct Parsed {
    Response response;
    bool error = false;
    bool complete = false;
    bool limitExceeded = false;
    size_t consumed = 0;
};

// Runs the response parser over the text, cut into pieces at the given offsets.
Parsed parseResponse(const std::string& text, std::vector<size_t> cuts = {}, Parser::Limits limits = {})
{
    Parsed result;
    ResponseParser parser(result.response);
    parser.setLimits(limits);
    // The tests that run on raw pointers call init first.
    parser.init();
    // The last cut is always the text's end, so every byte is offered, and the final piece is the
    // one marked as the end of input.
    cuts.push_back(text.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        if (parser.error() || parser.complete())
            break;
        // The driver's contract: bytes held back are the parser's; a piece runs whole unless it stops.
        size_t n = parser.run(text.data() + at, cut - at, cut == text.size());
        at += n;
        // After at += n, the test is the same as n being less than the piece's length: the parser
        // stopped, finished or failed, and left bytes behind. For example, for richHead + "body"
        // as one piece, run returns richHead.size(), 4 short, so the loop stops with consumed at
        // the head's size.
        if (n < cut - at + n)
            break;
    }
    result.error = parser.error();
    result.complete = parser.complete();
    result.limitExceeded = parser.limitExceeded();
    result.consumed = at;
    return result;
}

std::string extension(const Response& response, const std::string& name)
{
    auto it = response.entity.extension.find(name);
    return it == response.entity.extension.end() ? "<none>" : it->second;
}

// Built to exercise the parser: Connection appears twice in two cases, Transfer-Encoding continues
// on a folded line, X-A appears twice in two cases, and X-Folded continues on a tab-led line.
const std::string richHead =
    "HTTP/1.1 206 Partial Content\r\n"
    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Connection: Close, Keep-Alive\r\n"
    "connection: close\r\n"
    "Content-Type: text/html; charset=\"utf 8\"\r\n"
    "Content-Length: 1234\r\n"
    "Content-Range: bytes 0-99/1000\r\n"
    "ETag: W/\"xyz\"\r\n"
    "Transfer-Encoding: x;a=1;b=2,\r\n"
    "  chunked\r\n"
    "WWW-Authenticate: Basic realm=x, Digest realm=\"y z\", qop=\"auth\"\r\n"
    "Proxy-Authenticate: Negotiate abcDEF123==\r\n"
    "Server: a/1 (Linux (x86)) b\r\n"
    "Location: http://h/p?q\r\n"
    "Retry-After: 120\r\n"
    "X-A: 1\r\n"
    "x-a: 2\r\n"
    "X-Folded: one\r\n"
    "\ttwo\r\n"
    "\r\n";

void expectRichHead(const Parsed& p)
{
    ASSERT_FALSE(p.error);
    ASSERT_TRUE(p.complete);
    const Response& r = p.response;
    EXPECT_EQ(r.statusLine.status, 206);
    EXPECT_EQ(r.statusLine.reason, "Partial Content");
    EXPECT_EQ(r.statusLine.version.major, 1);
    EXPECT_EQ(r.statusLine.version.minor, 1);
    EXPECT_EQ(r.general.date, boost::posix_time::time_from_string("1994-11-06 08:49:37"));
    // The lower-case close from the second Connection line adds no new member.
    EXPECT_EQ(r.general.connection, (StringSet{"Close", "Keep-Alive"}));
    EXPECT_EQ(r.entity.contentType.type, "text");
    EXPECT_EQ(r.entity.contentType.subtype, "html");
    // Looked up as "CHARSET" although the head says charset, so the parameter map's lookup ignores
    // case. The quotes are removed from the value.
    EXPECT_EQ(r.entity.contentType.parameters.at("CHARSET"), "utf 8");
    EXPECT_EQ(r.entity.contentLength, 1234u);
    EXPECT_EQ(r.entity.contentRange.first, 0u);
    EXPECT_EQ(r.entity.contentRange.last, 99u);
    EXPECT_EQ(r.entity.contentRange.instance, 1000u);
    EXPECT_TRUE(r.response.eTag.weak);
    EXPECT_FALSE(r.response.eTag.unspecified);
    EXPECT_EQ(r.response.eTag.value, "xyz");
    ASSERT_EQ(r.general.transferEncoding.size(), 2u);
    EXPECT_EQ(r.general.transferEncoding[0].value, "x");
    EXPECT_EQ(r.general.transferEncoding[0].parameters, (StringMap{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(r.general.transferEncoding[1].value, "chunked");
    ASSERT_EQ(r.response.wwwAuthenticate.size(), 2u);
    EXPECT_EQ(r.response.wwwAuthenticate[0].scheme, "Basic");
    // Basic's token-form parameter is stored just as the quoted ones of Digest are.
    EXPECT_EQ(r.response.wwwAuthenticate[0].parameters, (StringMap{{"realm", "x"}}));
    EXPECT_EQ(r.response.wwwAuthenticate[1].parameters, (StringMap{{"realm", "y z"}, {"qop", "auth"}}));
    ASSERT_EQ(r.response.proxyAuthenticate.size(), 1u);
    EXPECT_EQ(r.response.proxyAuthenticate[0].scheme, "Negotiate");
    EXPECT_EQ(r.response.proxyAuthenticate[0].param, "abcDEF123==");
    ASSERT_EQ(r.response.server.size(), 3u);
    EXPECT_EQ(std::get<Product>(r.response.server[0]).product, "a");
    EXPECT_EQ(std::get<Product>(r.response.server[0]).version, "1");
    // The parenthesised comment is kept as a string without its outer parentheses, while its
    // nested pair stays.
    EXPECT_EQ(std::get<std::string>(r.response.server[1]), "Linux (x86)");
    EXPECT_EQ(std::get<Product>(r.response.server[2]).product, "b");
    EXPECT_EQ(r.response.location.toString(), "http://h/p?q");
    EXPECT_EQ(std::get<uint64_t>(r.response.retryAfter), 120u);
    // Looked up as "x-A": the repeated header's values are joined with a comma, and the folded
    // continuation is joined with one space.
    EXPECT_EQ(extension(r, "x-A"), "1,2");
    EXPECT_EQ(extension(r, "X-Folded"), "one two");
    // Typed headers never reach the extension map.
    EXPECT_EQ(r.entity.extension.size(), 2u);
}

}  // namespace

TEST(HttpResponseParser, RichHeadInOnePiece)
{
    Parsed p = parseResponse(richHead + "body");
    expectRichHead(p);
    // The four body bytes after the head are left unconsumed.
    EXPECT_EQ(p.consumed, richHead.size());
}

// Every token, value and line end may be cut by the end of a socket read.
TEST(HttpResponseParser, SameRecordWhereverTheInputIsCut)
{
    // Every single cut point, then cut pairs on strides of 7 and 5 so that the number of pairs
    // stays small.
    for (size_t cut = 1; cut < richHead.size(); ++cut) {
        SCOPED_TRACE(cut);
        expectRichHead(parseResponse(richHead, {cut}));
    }
    for (size_t first = 1; first < richHead.size(); first += 7) {
        for (size_t second = first + 1; second < richHead.size(); second += 5) {
            SCOPED_TRACE(std::to_string(first) + "," + std::to_string(second));
            expectRichHead(parseResponse(richHead, {first, second}));
        }
    }
}

TEST(HttpResponseParser, StopsRightAfterTheHeadOverAStream)
{
    auto memory = std::make_shared<MemoryStream>();
    // LF-only line ends: the head is 16 bytes of status line plus one LF, 17 bytes in all.
    const std::string text = "HTTP/1.1 200 OK\n\nbody bytes";
    memory->write(text.data(), text.size());
    memory->seek(0);
    // Over a parent that does not seek, as a socket, so that the buffered stream can unread.
    BufferedStream stream(std::make_shared<CodecTest::ShortReadStream>(memory, 1 << 20));
    Response response;
    ResponseParser parser(response);
    // The parser takes exactly the head's 17 bytes, and the body bytes are still there to be read
    // afterwards.
    EXPECT_EQ(parser.run(stream), 17u);
    EXPECT_TRUE(parser.complete());
    char rest[32];
    EXPECT_EQ(std::string(rest, stream.read(rest, sizeof rest)), "body bytes");
}

TEST(HttpResponseParser, StatusLines)
{
    struct Case {
        std::string text;
        bool error;
        int status;
        std::string reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", false, 200, "OK"},
        {"HTTP/1.1 200 OK\n\n", false, 200, "OK"},
        {"HTTP/1.1 200 \r\n\r\n", false, 200, ""},
        {"HTTP/1.2 299 Odd but fine\r\n\r\n", false, 299, "Odd but fine"},
        {"HTTP/1.1 200\r\n\r\n", true, 0, ""},
        {"http/1.1 200 OK\r\n\r\n", true, 0, ""},
        {"HTTP/1.1 20 OK\r\n\r\n", true, 0, ""},
        {"HTTP/1.1 2000 OK\r\n\r\n", true, 0, ""},
        {"HTTP/1.1 200 O\x01K\r\n\r\n", true, 0, ""},
        {"HTTP/1.1 200 OK\rX\n\r\n", true, 0, ""},
    };
    // Refused: a code with no space after it, a lower-case protocol name, codes of 2 or 4 digits,
    // a control byte in the reason, and a CR not followed by LF. Accepted: an empty reason after
    // the space, and minor version 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parseResponse(c.text);
        EXPECT_EQ(p.error, c.error);
        if (!c.error) {
            EXPECT_TRUE(p.complete);
            EXPECT_EQ(p.response.statusLine.status, c.status);
            EXPECT_EQ(p.response.statusLine.reason, c.reason);
        }
    }
    Parsed v = parseResponse("HTTP/1.2 200 OK\r\n\r\n");
    EXPECT_EQ(v.response.statusLine.version.minor, 2);
}

TEST(HttpResponseParser, BadBytesAnywhereInAValueFailTheWholeHead)
{
    // A NUL, whether bare or inside quotes, a DEL or an ESC in a value fails the whole head.
    for (const std::string& value : {std::string("a\0b", 3), std::string("\"a\0\"", 4), std::string("a\x7f"),
                                    std::string("a\x1b")}) {
        Parsed p = parseResponse("HTTP/1.1 200 OK\r\nX-Y: " + value + "\r\n\r\n");
        EXPECT_TRUE(p.error);
    }
    // A space inside the header name, or before its colon, fails the head too.
    EXPECT_TRUE(parseResponse("HTTP/1.1 200 OK\r\nX Y: 1\r\n\r\n").error);
    EXPECT_TRUE(parseResponse("HTTP/1.1 200 OK\r\nX-Y : 1\r\n\r\n").error);
    // Bytes above 0x7f, here UTF-8, are accepted in a value.
    EXPECT_FALSE(parseResponse("HTTP/1.1 200 OK\r\nX-Y: caf\xc3\xa9\r\n\r\n").error);
}

TEST(HttpResponseParser, IncompleteHeadIsNeitherErrorNorComplete)
{
    // Not an error even though the last run is told the input has ended.
    Parsed p = parseResponse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
    EXPECT_FALSE(p.error);
    EXPECT_FALSE(p.complete);
}

// A typed value its grammar refuses is kept raw; what the grammar stored before the refusal stays.
TEST(HttpResponseParser, RefusedTypedValuesFallBackToExtensions)
{
    // The q parameter makes the grammar refuse the value, yet the type and charset it had already
    // stored remain, and the raw text lands in the extension map.
    Parsed ct = parseResponse("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=x; q=1\r\n\r\n");
    EXPECT_EQ(extension(ct.response, "Content-Type"), "text/html; charset=x; q=1");
    EXPECT_EQ(ct.response.entity.contentType.type, "text");
    EXPECT_EQ(ct.response.entity.contentType.parameters.at("charset"), "x");

    // The value is kept and has one entry, but without the parameters.
    Parsed te = parseResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip; a=1\r\n\r\n");
    EXPECT_EQ(extension(te.response, "Transfer-Encoding"), "gzip; a=1");
    ASSERT_EQ(te.response.general.transferEncoding.size(), 1u);
    EXPECT_TRUE(te.response.general.transferEncoding[0].parameters.empty());

    struct Case {
        const char* header;
        const char* value;
    } refused[] = {
        {"ETag", "W/ \"x\""}, {"ETag", "w/\"x\""}, {"Date", "Sun, 6 Nov 1994 08:49:37 GMT"},
        {"Content-Range", "Bytes 0-1/2"}, {"Connection", "a,,b"}, {"Content-MD5", "abc"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.value);
        Parsed p = parseResponse(std::string("HTTP/1.1 200 OK\r\n") + c.header + ": " + c.value + "\r\n\r\n");
        EXPECT_FALSE(p.error);
        EXPECT_EQ(extension(p.response, c.header), c.value);
    }
}

// Where the body ends must be beyond doubt: a Content-Length that is not one plain decimal number (a list
// of equal ones counts as one) refuses the whole head instead of leaving the length unknown.
TEST(HttpResponseParser, ContentLengthMustBeOneDecimalNumber)
{
    struct Case {
        const char* headers;
        // ~0ull marks a refused case, so the largest acceptable length is 18446744073709551614,
        // and all ones is itself refused.
        uint64_t length;  // all ones: refused
    } cases[] = {
        {"Content-Length: 10\r\n", 10},
        {"Content-Length:  0 \r\n", 0},
        {"Content-Length: 10, 10,10\r\n", 10},
        {"Content-Length: 10\r\nContent-Length: 10\r\n", 10},
        {"Content-Length: 18446744073709551614\r\n", 18446744073709551614ull},
        {"Content-Length: 10, 20\r\n", ~0ull},
        {"Content-Length: 10\r\nContent-Length: 20\r\n", ~0ull},
        {"Content-Length: +10\r\n", ~0ull},
        {"Content-Length: -1\r\n", ~0ull},
        {"Content-Length: 0x10\r\n", ~0ull},
        {"Content-Length: a\r\n", ~0ull},
        {"Content-Length: 12abc\r\n", ~0ull},
        {"Content-Length: 18446744073709551615\r\n", ~0ull},
        {"Content-Length: 18446744073709551616\r\n", ~0ull},
        {"Content-Length: 99999999999999999999999\r\n", ~0ull},
        {"Content-Length:\r\n", ~0ull},
        {"Content-Length: 1 0\r\n", ~0ull},
        {"Content-Length: 10,\r\n", ~0ull},
        {"Content-Length: ,10\r\n", ~0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        // X-After follows Content-Length, so a refusal comes while more of the head is still to be
        // read.
        Parsed p = parseResponse(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "X-After: 1\r\n\r\n");
        EXPECT_EQ(p.error, c.length == ~0ull);
        EXPECT_EQ(p.complete, c.length != ~0ull);
        if (c.length != ~0ull) {
            EXPECT_EQ(p.response.entity.contentLength, c.length);
        }
        // Content-Length never lands in the extension map, whether it was accepted or refused.
        EXPECT_EQ(extension(p.response, "Content-Length"), "<none>");
    }
}

TEST(HttpResponseParser, DatesInTheirThreeFormsAndImpossibleOnes)
{
    const auto expected = boost::posix_time::time_from_string("1994-11-15 08:12:31");
    // The RFC 1123 form, the RFC 850 form with a two-digit year read as 1994, and the asctime
    // form.
    for (const char* date : {"Tue, 15 Nov 1994 08:12:31 GMT", "Tuesday, 15-Nov-94 08:12:31 GMT",
                             "Tue Nov 15 08:12:31 1994"}) {
        Parsed p = parseResponse(std::string("HTTP/1.1 200 OK\r\nLast-Modified: ") + date + "\r\n\r\n");
        EXPECT_EQ(p.response.entity.lastModified, expected) << date;
    }
    // An impossible date is neither stored nor kept raw, unlike the refused values above.
    Parsed impossible = parseResponse("HTTP/1.1 200 OK\r\nExpires: Tue, 31 Feb 1994 08:12:31 GMT\r\n\r\n");
    EXPECT_TRUE(impossible.response.entity.expires.is_not_a_date_time());
    EXPECT_EQ(extension(impossible.response, "Expires"), "<none>");
}

TEST(HttpResponseParser, ContentRangeStarAndMD5)
{
    Parsed p = parseResponse(
        "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n"
        "Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\r\n\r\n");
    // A "*" range is stored as first all ones and last 0, with the instance still read.
    EXPECT_EQ(p.response.entity.contentRange.first, ~0ull);
    EXPECT_EQ(p.response.entity.contentRange.last, 0u);
    EXPECT_EQ(p.response.entity.contentRange.instance, 1000u);
    EXPECT_EQ(p.response.entity.contentMD5, "Q2hlY2sgSW50ZWdyaXR5IQ==");
}

TEST(HttpResponseParser, LimitsBoundTheHead)
{
    // Limits on line length, header count and total head size, chosen small enough to reach.
    Parser::Limits small;
    small.maxLineLength = 64;
    small.maxHeaderCount = 3;
    small.maxTotalSize = 256;

    Parsed fits = parseResponse("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", {}, small);
    EXPECT_TRUE(fits.complete);

    // The header line is 75 bytes including its CRLF, over the 64-byte limit.
    Parsed longLine = parseResponse("HTTP/1.1 200 OK\r\nA: " + std::string(70, 'x') + "\r\n\r\n", {}, small);
    EXPECT_TRUE(longLine.error);
    EXPECT_TRUE(longLine.limitExceeded);

    // Four headers against a limit of 3.
    Parsed many = parseResponse("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", {}, small);
    EXPECT_TRUE(many.error);
    EXPECT_TRUE(many.limitExceeded);

    // Cut at every offset so that the total is reached inside a held token too.
    std::string total = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 6; ++i)
        total += "X: " + std::string(50, 'a' + i) + "\r\n";
    for (size_t cut = 1; cut < total.size(); cut += 13) {
        Parsed big = parseResponse(total + "\r\n", {cut}, small);
        EXPECT_TRUE(big.error);
        EXPECT_TRUE(big.limitExceeded);
    }
}

// A head that never ends is refused once it passes the total size: memory stays bounded.
TEST(HttpResponseParser, EndlessHeadOverAStreamStopsAtTheLimit)
{
    auto memory = std::make_shared<MemoryStream>();
    // A value of 4 MiB with no line end at all.
    const std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(4 << 20, 'a');
    memory->write(head.data(), head.size());
    memory->seek(0);
    Response response;
    ResponseParser parser(response);
    // Run with the default limits directly over the memory stream.
    parser.run(*memory);
    EXPECT_TRUE(parser.error());
    EXPECT_TRUE(parser.limitExceeded());
}

TEST(HttpTrailerParser, EntityHeadersOnly)
{
    EntityHeaders entity;
    TrailerParser parser(entity);
    const std::string text = "Content-Length: 5\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Sum: abc\r\n\r\nrest";
    // Returns the bytes taken: everything but the 4 bytes of "rest".
    EXPECT_EQ(parser.run(text), text.size() - 4);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(entity.contentLength, 5u);
    // Date is not an entity header: it stays raw.
    EXPECT_EQ(entity.extension.at("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Looked up as "x-sum", so extension lookups ignore case.
    EXPECT_EQ(entity.extension.at("x-sum"), "abc");

    EntityHeaders empty;
    TrailerParser emptyParser(empty);
    // A trailer that is only its blank line is complete after 2 bytes.
    EXPECT_EQ(emptyParser.run(std::string("\r\n")), 2u);
    EXPECT_TRUE(emptyParser.complete());
}

TEST(HttpListParser, AcceptsTokenListsOnly)
{
    // tokens shows what was stored before a refusal, for example "auth" from "auth,".
    struct Case {
        std::string text;
        bool accepted;
        std::vector<std::string> tokens;
    } cases[] = {
        {" auth , auth-int ", true, {"auth", "auth-int"}},
        {"a", true, {"a"}},
        {"a,b,a", true, {"a", "b", "a"}},
        {"auth,,auth-int", false, {"auth"}},
        {"auth,", false, {"auth"}},
        {"", false, {}},
        {"a b", false, {"a"}},
        {"a;b", false, {}},
        {"\"a\"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> list;
        ListParser parser(list);
        parser.run(c.text);
        // A list is accepted only when the parser reports no error and a final state.
        EXPECT_EQ(!parser.error() && parser.final(), c.accepted);
        EXPECT_EQ(list, c.tokens);
    }
    StringSet set;
    ListParser setParser(set);
    // "Auth" and "auth" count once, so the set holds 2 members.
    setParser.run(std::string("Auth, auth, b"));
    EXPECT_EQ(set.size(), 2u);
}

TEST(HttpUnquote, QuotedStringsAndComments)
{
    // A comment with an escaped parenthesis, a bare token, a quoted string with an escaped quote,
    // and a quoted string whose closing quote is escaped, which gives "a".
    EXPECT_EQ(unquote("(a\\)b)"), "a)b");
    EXPECT_EQ(unquote("abc"), "abc");
    EXPECT_EQ(unquote("\"a\\\"b\""), "a\"b");
    EXPECT_EQ(unquote("\"a\\\""), "a");
    const std::string padded = " \t\r\nx y\r\n";
    // Blanks, tabs, CRs and LFs are stripped from both ends, while the inner space stays.
    EXPECT_EQ(trimWhitespace(padded.data(), padded.data() + padded.size()), "x y");
}

TEST(HttpTrailerParser, SameRecordWhereverTheInputIsCut)
{
    const std::string text =
        "Content-Type: multipart/byteranges; boundary=\"a b\"\r\nContent-Range: bytes 1-2/3\r\n"
        "X-Long: first\r\n second\r\n\r\n";
    // Cut points run from 0 up to and including the full size, so an empty first or second piece
    // is covered as well.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        EntityHeaders entity;
        TrailerParser parser(entity);
        parser.init();
        const size_t first = parser.run(text.data(), cut, false);
        // A piece that is not the last is taken whole, with any half-read token held inside the
        // parser.
        ASSERT_EQ(first, cut);
        parser.run(text.data() + cut, text.size() - cut, true);
        EXPECT_TRUE(parser.complete());
        EXPECT_EQ(entity.contentType.parameters.at("boundary"), "a b");
        EXPECT_EQ(entity.contentRange.instance, 3u);
        EXPECT_EQ(entity.extension.at("X-Long"), "first second");
    }
}

TEST(HttpListParser, SameTokensWhereverTheInputIsCut)
{
    // Contains a folded CRLF and space between two list elements.
    const std::string text = " auth ,\r\n auth-int,token ";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        std::vector<std::string> list;
        ListParser parser(list);
        parser.init();
        parser.run(text.data(), cut, false);
        parser.run(text.data() + cut, text.size() - cut, true);
        EXPECT_TRUE(parser.final()) << cut;
        EXPECT_EQ(list, (std::vector<std::string>{"auth", "auth-int", "token"})) << cut;
    }
}

namespace {

// Serializes the parsed record with its flags, plus the consumed count only for a complete head. A
// record toString refuses to write becomes "refused", so two parses can be compared as strings.
std::string written(const Parsed& p)
{
    try {
        return toString(p.response) + "|" + std::to_string(p.error) + std::to_string(p.complete) +
               (p.complete ? std::to_string(p.consumed) : "");
    } catch (const InvalidMessageHeaderException&) {
        return "refused|" + std::to_string(p.error) + std::to_string(p.complete);
    }
}

}  // namespace

// Damaged heads never crash the parser, and give the same record whether or not the input is cut.
TEST(HttpResponseParser, DamagedHeadsParseAlikeInPieces)
{
    // A fixed seed makes every run replay the same rounds. next drops the low 8 bits of each step.
    unsigned state = 12345;
    auto next = [&] { return (state = state * 1103515245u + 12345u) >> 8; };
    // The literal is split after "\x80" because A, a and 0 are hex digits, which would otherwise
    // run on into that escape.
    const std::string bytes = "\r\n:;,=\"()\\/ \t\x01\x7f\x80" "Aa0";
    for (int round = 0; round < 3000; ++round) {
        std::string text = richHead;
        // One to four edits per round, each replacing, inserting or erasing one byte at a random
        // offset.
        for (unsigned edits = 1 + next() % 4; edits > 0; --edits) {
            const size_t at = next() % text.size();
            switch (next() % 3) {
            case 0:
                text[at] = bytes[next() % bytes.size()];
                break;
            case 1:
                text.insert(at, 1, bytes[next() % bytes.size()]);
                break;
            default:
                text.erase(at, 1);
            }
        }
        const Parsed whole = parseResponse(text);
        // The cut falls strictly inside the text, so both pieces are non-empty.
        const size_t cut = 1 + next() % (text.size() - 1);
        const Parsed pieces = parseResponse(text, {cut});
        // The round, the cut and the damaged text are printed, so any failure can be replayed.
        ASSERT_EQ(written(whole), written(pieces)) << "round " << round << " cut " << cut << ": " << text;
    }
}
