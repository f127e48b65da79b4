#include "quarnel/streams/limited.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarnel/streams/memory.h"
#include "quarnel/streams/singleplex.h"

using namespace Quarnel;

namespace {

std::shared_ptr<MemoryStream> memoryOf(const std::string& text) {
    auto s = std::make_shared<MemoryStream>();
    s->write(text.data(), text.size());
    s->seek(0);
    return s;
}

std::string readSome(Stream& s, size_t len) {
    std::string out(len, '\0');
    out.resize(s.read(out.data(), len));
    return out;
}

// A stream without positioning that records closes and flushes, optionally able to half-close.
class Connection : public Stream {
public:
    explicit Connection(bool halfClose = false) : halfClose_(halfClose) {}
    bool supportsHalfClose() override { return halfClose_; }
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsFind() override { return true; }
    using Stream::read;
    using Stream::write;
    size_t read(void*, size_t len) override { return std::min<size_t>(len, 3); }
    size_t write(const void*, size_t len) override { return len; }
    void close(CloseType type) override { closes.push_back(type); }
    void flush(bool flushParent) override { flushes.push_back(flushParent); }
    void unread(const Buffer&, size_t len) override { unreadBytes += len; }
    std::vector<int> closes;
    size_t unreadBytes = 0;
    std::vector<bool> flushes;

private:
    bool halfClose_;
};

}  // namespace

TEST(LimitedStream, ReadsStopAtTheLimit) {
    auto parent = memoryOf(std::string(100, 'x'));
    LimitedStream limited(parent, 10, false);
    EXPECT_EQ(readSome(limited, 64).size(), 10u);
    EXPECT_EQ(readSome(limited, 64).size(), 0u);
    EXPECT_EQ(limited.size(), 10);
    EXPECT_EQ(parent->seek(0, Stream::CURRENT), 10);  // nothing beyond the limit was taken
}

TEST(LimitedStream, ShortParentEndsOrThrowsWithStrictEnd) {
    LimitedStream lenient(memoryOf("abcd"), 10, true);
    EXPECT_EQ(readSome(lenient, 64), "abcd");
    EXPECT_EQ(readSome(lenient, 64), "");

    LimitedStream strict(memoryOf("abcd"), 10, true);
    strict.setStrictEnd(true);
    EXPECT_EQ(readSome(strict, 64), "abcd");
    EXPECT_THROW(readSome(strict, 64), UnexpectedEofException);
}

TEST(LimitedStream, WritesStopAtTheLimit) {
    auto parent = std::make_shared<MemoryStream>();
    LimitedStream empty(parent, 0, false);
    EXPECT_EQ(readSome(empty, 10), "");
    EXPECT_THROW(empty.write("x", 1), WriteBeyondEofException);

    LimitedStream limited(parent, 5, false);
    EXPECT_EQ(limited.write("12345678", 8), 5u);
    EXPECT_THROW(limited.write("9", 1), WriteBeyondEofException);
    EXPECT_EQ(parent->buffer().toString(), "12345");
}

TEST(LimitedStream, Positions) {
    LimitedStream limited(memoryOf(std::string(100, 'x')), 10, true);
    EXPECT_EQ(limited.seek(0, Stream::END), 10);
    EXPECT_EQ(readSome(limited, 5), "");

    // Over a parent that cannot seek, the position is the count of bytes moved.
    auto connection = std::make_shared<Connection>();
    LimitedStream counted(connection, 100, false);
    EXPECT_TRUE(counted.supportsTell());
    EXPECT_FALSE(counted.supportsSeek());
    readSome(counted, 10);
    counted.write("ab", 2);
    EXPECT_EQ(counted.seek(0, Stream::CURRENT), 5);
    EXPECT_FALSE(counted.supportsUnread());
}

TEST(LimitedStream, TellInTheMiddleOfAParentKeepsTheLimit) {
    auto parent = memoryOf("0123456789abcdefghij");
    parent->seek(10);
    LimitedStream entry(parent, 5, false);
    EXPECT_EQ(readSome(entry, 2), "ab");
    EXPECT_EQ(entry.seek(0, Stream::CURRENT), 2);
    EXPECT_EQ(readSome(entry, 10), "cde");
}

TEST(LimitedStream, UnreadPassesToTheParentAndMovesThePositionBack) {
    auto connection = std::make_shared<Connection>();
    LimitedStream limited(connection, 10, false);
    EXPECT_EQ(readSome(limited, 10).size(), 3u);
    limited.unread(Buffer("bc"));
    EXPECT_EQ(connection->unreadBytes, 2u);
    EXPECT_EQ(limited.seek(0, Stream::CURRENT), 1);
}

TEST(SingleplexStream, ExposesOneDirection) {
    auto connection = std::make_shared<Connection>();
    SingleplexStream reader(connection, SingleplexStream::READ, false);
    SingleplexStream writer(connection, SingleplexStream::WRITE, false);
    EXPECT_TRUE(reader.supportsRead());
    EXPECT_FALSE(reader.supportsWrite());
    EXPECT_TRUE(reader.supportsFind());
    EXPECT_FALSE(writer.supportsRead());
    EXPECT_TRUE(writer.supportsWrite());
    EXPECT_FALSE(writer.supportsFind());
    EXPECT_EQ(readSome(reader, 10).size(), 3u);

    reader.flush(true);
    EXPECT_TRUE(connection->flushes.empty());
    writer.flush(false);
    EXPECT_EQ(connection->flushes, std::vector<bool>{false});
}

TEST(SingleplexStream, ClosesOnlyItsOwnHalf) {
    struct Case {
        bool halfClose;
        SingleplexStream::Type type;
        Stream::CloseType close;
        bool own;
        std::vector<int> expected;
    } cases[] = {
        {true, SingleplexStream::READ, Stream::BOTH, true, {Stream::READ}},
        {false, SingleplexStream::READ, Stream::BOTH, true, {Stream::BOTH}},
        {true, SingleplexStream::WRITE, Stream::WRITE, true, {Stream::WRITE}},
        {false, SingleplexStream::WRITE, Stream::BOTH, true, {Stream::BOTH}},
        {true, SingleplexStream::WRITE, Stream::READ, true, {}},
        {true, SingleplexStream::READ, Stream::WRITE, true, {}},
        {true, SingleplexStream::READ, Stream::BOTH, false, {}},
    };
    for (const Case& c : cases) {
        auto connection = std::make_shared<Connection>(c.halfClose);
        SingleplexStream view(connection, c.type, c.own);
        view.close(c.close);
        EXPECT_EQ(connection->closes, c.expected) << c.halfClose << c.type << c.close << c.own;
    }
}
