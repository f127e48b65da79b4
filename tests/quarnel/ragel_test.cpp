/*
 * Tests the Ragel parser driver through JSON::Parser. With run(data, len, eof) the input arrives
 * in pieces: a token that crosses pieces is held and reaches the grammar whole, and eof finishes
 * the input. The whole-string form returns how many bytes were accepted before an error. The
 * stream form keeps reading until the grammar is complete, fails, or the stream ends. It returns
 * the bytes consumed, unreads unparsed bytes if the stream allows it, and lets stream exceptions
 * through. PieceStream supplies reads of a fixed size, can throw on a chosen read, and records
 * what is unread.
 */
#include "quarnel/ragel.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "quarnel/json.h"
#include "quarnel/streams/stream.h"

using namespace Quarnel;

namespace {

// Delivers its text in reads of a fixed size and records what is put back.
class PieceStream : public Stream {
public:
    PieceStream(std::string text, size_t readSize, bool unreadable = true)
        : text(std::move(text)), readSize(readSize), unreadable(unreadable) {}

    bool supportsRead() override { return true; }
    bool supportsUnread() override { return unreadable; }
    size_t read(Buffer& buffer, size_t len) override
    {
        // failAfter 0 never fails. Otherwise, that many reads succeed and the next one throws. For
        // example, failAfter 2 returns two reads and throws on the third.
        if (failAfter && reads == failAfter)
            throw std::runtime_error("read failed");
        ++reads;
        // Each read is bounded by the caller's len, the fixed readSize and the text left. Once the
        // text is used up, a read returns 0.
        size_t n = std::min({len, readSize, text.size() - position});
        buffer.copyIn(text.data() + position, n);
        position += n;
        return n;
    }
    // Unread bytes are only appended to unreadText and do not move position back, so tests can see
    // exactly what the parser returned.
    void unread(const Buffer& buffer, size_t len) override { unreadText += buffer.toString(len); }

    std::string text;
    size_t readSize;
    bool unreadable;
    size_t position = 0;
    int reads = 0;
    int failAfter = 0;
    std::string unreadText;
};

// Exposes the held token of a JSON parser.
struct Probe : JSON::Parser {
    using JSON::Parser::Parser;
    // heldToken is reachable only from a derived class, so the probe exposes it.
    const std::string& held() const { return heldToken; }
};

std::string written(const JSON::Value& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

TEST(RagelParser, TokenCrossingPiecesReachesTheGrammarWhole)
{
    JSON::Value root;
    Probe parser(root);
    parser.init();
    // The piece ends inside a string, so the open string is kept and not yet given to the grammar.
    EXPECT_EQ(parser.run("[\"ab", 4, false), 4u);
    EXPECT_EQ(parser.held(), "\"ab");
    EXPECT_EQ(parser.run("cd", 2, false), 2u);
    EXPECT_EQ(parser.held(), "\"abcd");
    // The held string ends and the next one begins inside the same piece: only the new one is kept.
    EXPECT_EQ(parser.run("\",\"x", 4, false), 4u);
    EXPECT_EQ(parser.held(), "\"x");
    // "y\"" closes "xy", and " 1" starts a number. The number stays held because more digits could
    // follow. The final "2]" with eof set completes it as 12.
    EXPECT_EQ(parser.run("y\", 1", 5, false), 5u);
    EXPECT_EQ(parser.held(), "1");
    EXPECT_EQ(parser.run("2]", 2, true), 2u);
    EXPECT_TRUE(parser.held().empty());
    EXPECT_TRUE(parser.final());
    EXPECT_EQ(written(root), "[\n    \"abcd\",\n    \"xy\",\n    12\n]");
}

TEST(RagelParser, EveryWayOfCuttingTheInputGivesTheSameValue)
{
    // The text has escapes, an exponent, literals, nested containers and surrounding spaces. Every
    // piece size from 1 to the full length is tried, and run(nullptr, 0, true) then marks the end.
    const std::string text = " {\"name\" : \"a\\u00e9\\\"b\", \"n\": [-12.5e+3, 0, true, null, {\"x\": []}], \"z\":\"\"} ";
    JSON::Value whole;
    JSON::Parser(whole).run(text);
    for (size_t size = 1; size <= text.size(); ++size) {
        JSON::Value root;
        JSON::Parser parser(root);
        parser.init();
        for (size_t at = 0; at < text.size(); at += size)
            ASSERT_EQ(parser.run(text.data() + at, std::min(size, text.size() - at), false),
                      std::min(size, text.size() - at));
        parser.run(nullptr, 0, true);
        EXPECT_TRUE(parser.final()) << size;
        EXPECT_TRUE(root == whole) << size;
    }
}

TEST(RagelParser, WholeTextForms)
{
    JSON::Value root;
    JSON::Parser parser(root);
    // Parsing stops at 'x', so the 4 bytes "[1] " count as accepted. In the next case, the NUL at
    // index 3 is rejected after 3 bytes.
    EXPECT_EQ(parser.run("[1] x"), 4u);
    EXPECT_TRUE(parser.error());
    EXPECT_EQ(parser.run(std::string("[1]\0", 4)), 3u);
    EXPECT_TRUE(parser.error());
    EXPECT_EQ(parser.run(std::string("[1] ")), 4u);
    EXPECT_TRUE(parser.final());
}

TEST(RagelParser, StreamEndingInsideANumber)
{
    JSON::Value root;
    JSON::Parser parser(root);
    PieceStream stream("-420", 1);
    // Each read gives one byte. A number can only end at the end of the input, so the parser
    // reaches final only once the stream's end is fed.
    EXPECT_EQ(parser.run(stream), 4u);
    EXPECT_TRUE(parser.final());
    EXPECT_TRUE(root == JSON::Value(int64_t(-420)));
}

TEST(RagelParser, EmptyStreamFeedsOnlyTheEnd)
{
    JSON::Value root;
    JSON::Parser parser(root);
    PieceStream stream("", 10);
    // Exactly one read returns 0. With nothing parsed, the parser is neither in error nor final.
    EXPECT_EQ(parser.run(stream), 0u);
    EXPECT_FALSE(parser.error());
    EXPECT_FALSE(parser.final());
    EXPECT_EQ(stream.reads, 1);
}

TEST(RagelParser, ErrorInAReadCountsTheBytesBeforeItAndUnreadsTheRest)
{
    JSON::Value root;
    JSON::Parser parser(root);
    auto stream = std::make_shared<PieceStream>("[\"a long string\", 2] x rest", 7);
    // The 7-byte reads cover bytes 0-6, 7-13, 14-20 and 21-26. The error falls on 'x' at byte 21,
    // the first byte of the fourth read, so 21 bytes count and the 6 bytes "x rest" are unread.
    EXPECT_EQ(parser.run(std::static_pointer_cast<Stream>(stream)), 21u);
    EXPECT_TRUE(parser.error());
    EXPECT_EQ(stream->unreadText, "x rest");

    PieceStream noUnread("[1]]", 100, false);
    // All 4 bytes arrive in one read, and the error is at the second ']'. The stream does not
    // support unread, so nothing is put back.
    EXPECT_EQ(parser.run(noUnread), 3u);
    EXPECT_TRUE(parser.error());
    EXPECT_EQ(noUnread.unreadText, "");
}

TEST(RagelParser, CompleteGrammarStopsReading)
{
    // A grammar that is done at its first final state, as the message-head grammars are.
    struct HeadLike : JSON::Parser {
        using JSON::Parser::Parser;
        // complete() stops the driver at the first final state. The first 7-byte read is exactly
        // the object, so "body" is never read.
        bool complete() const override { return final(); }
    };
    JSON::Value root;
    HeadLike parser(root);
    PieceStream stream("{\"a\":1}body", 7);
    EXPECT_EQ(parser.run(stream), 7u);
    EXPECT_TRUE(parser.final());
    EXPECT_EQ(stream.reads, 1);
    EXPECT_EQ(stream.position, 7u);
}

TEST(RagelParser, StreamFailurePassesThrough)
{
    JSON::Value root;
    JSON::Parser parser(root);
    PieceStream stream("[1, 2, 3]", 2);
    // The reads deliver "[1" and ", ", and the third read throws. The exception reaches the caller
    // of run.
    stream.failAfter = 2;
    EXPECT_THROW(parser.run(stream), std::runtime_error);
}
