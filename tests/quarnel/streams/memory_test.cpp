#include "quarnel/streams/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "quarnel/exception.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/random.h"
#include "quarnel/streams/zero.h"

using namespace Quarnel;

namespace {

std::string readAll(Stream& s, size_t len = 1000) {
    std::string out(len, '\0');
    out.resize(s.read(out.data(), len));
    return out;
}

std::string contents(const MemoryStream& s) {
    return s.buffer().toString();
}

// A memory stream holding the text, positioned at its end.
std::unique_ptr<MemoryStream> holding(const std::string& text) {
    auto s = std::make_unique<MemoryStream>();
    s->write(text.data(), text.size());
    return s;
}

}  // namespace

TEST(MemoryStream, WriteSeekRead) {
    MemoryStream s;
    EXPECT_EQ(s.write("hello", 5), 5u);
    EXPECT_EQ(s.seek(0, Stream::BEGIN), 0);
    EXPECT_EQ(readAll(s, 10), "hello");
    EXPECT_EQ(readAll(s, 10), "");
    EXPECT_EQ(s.seek(0, Stream::CURRENT), 5);
}

TEST(MemoryStream, WritingBeyondTheEndPadsWithZeros) {
    auto sp = holding("hello");
    MemoryStream& s = *sp;
    s.seek(8);
    s.write("xy", 2);
    EXPECT_EQ(s.size(), 10);
    EXPECT_EQ(contents(s), std::string("hello\0\0\0xy", 10));
}

TEST(MemoryStream, Overwriting) {
    auto sp = holding("abcde");
    MemoryStream& s = *sp;
    s.seek(1);
    s.write("XY", 2);
    EXPECT_EQ(s.size(), 5);
    EXPECT_EQ(readAll(s), "de");
    EXPECT_EQ(contents(s), "aXYde");

    auto tp = holding("abcde");
    MemoryStream& t = *tp;
    t.seek(1);
    Buffer six("123456");
    t.write(six, 6);
    EXPECT_EQ(t.size(), 7);
    EXPECT_EQ(readAll(t), "");
    EXPECT_EQ(contents(t), "a123456");

    auto up = holding("abcdef");
    MemoryStream& u = *up;
    u.seek(2);
    u.write("Z", 1);
    u.seek(-4, Stream::END);
    EXPECT_EQ(readAll(u), "Zdef");
}

TEST(MemoryStream, Seeking) {
    auto sp = holding("abcde");
    MemoryStream& s = *sp;
    s.seek(0);
    EXPECT_THROW(s.seek(-1, Stream::CURRENT), std::invalid_argument);
    EXPECT_EQ(s.seek(0, Stream::CURRENT), 0);  // nothing changed
    EXPECT_THROW(s.seek(-1, Stream::BEGIN), std::invalid_argument);
    EXPECT_EQ(s.seek(-2, Stream::END), 3);
    EXPECT_EQ(readAll(s), "de");
    EXPECT_EQ(s.seek(3, Stream::CURRENT), 8);  // past the end
    EXPECT_EQ(readAll(s), "");
    EXPECT_EQ(s.seek(-6, Stream::CURRENT), 2);
    EXPECT_EQ(readAll(s), "cde");
}

TEST(MemoryStream, Truncating) {
    auto sp = holding("abcde");
    MemoryStream& s = *sp;
    s.seek(4);
    s.truncate(2);
    EXPECT_EQ(s.seek(0, Stream::CURRENT), 4);
    EXPECT_EQ(readAll(s), "");
    EXPECT_EQ(s.size(), 2);

    auto tp = holding("abcde");
    MemoryStream& t = *tp;
    t.seek(3);
    t.truncate(10);
    EXPECT_EQ(contents(t), std::string("abcde\0\0\0\0\0", 10));
    EXPECT_EQ(readAll(t), std::string("de\0\0\0\0\0", 7));

    auto up = holding("abcde");
    MemoryStream& u = *up;
    u.seek(1);
    u.truncate(3);
    EXPECT_EQ(readAll(u), "bc");
}

TEST(MemoryStream, FindAndReadLine) {
    auto sp = holding("ab\ncd");
    MemoryStream& s = *sp;
    s.seek(0);
    EXPECT_EQ(s.find('\n'), 2);
    EXPECT_EQ(s.find("cd"), 3);
    EXPECT_EQ(s.readLine(), "ab\n");
    EXPECT_EQ(s.find('x', ~size_t(0), false), -3);
    EXPECT_THROW(s.readLine(), UnexpectedEofException);
    EXPECT_EQ(readAll(s), "cd");  // the failed readLine consumed nothing

    auto tp = holding("abcdefg");
    MemoryStream& t = *tp;
    t.seek(0);
    EXPECT_EQ(t.find('z', ~size_t(0), false), -8);
    EXPECT_THROW(t.find('g', 3), UnexpectedEofException);  // only the first 3 bytes are searched
}

TEST(MemoryStream, BufferReadsShareAndOutliveTheStream) {
    Buffer out;
    {
        auto sp = holding("shared bytes");
        MemoryStream& s = *sp;
        s.seek(0);
        EXPECT_EQ(s.read(out, 6), 6u);
        EXPECT_EQ(s.read(out, 100), 6u);
    }
    EXPECT_EQ(out.toString(), "shared bytes");
}

TEST(MemoryStream, ManySmallWritesStayInFewSegments) {
    MemoryStream s;
    for (int i = 0; i < 1000; ++i) s.write("x", 1);
    EXPECT_LE(s.buffer().readBuffers().size(), 2u);
    EXPECT_EQ(s.size(), 1000);
}

TEST(NullStream, SwallowsAndIsAlwaysAtItsEnd) {
    Stream::ptr null = NullStream::get();
    EXPECT_EQ(null, NullStream::get());
    EXPECT_EQ(null->size(), 0);
    EXPECT_EQ(null->write("abc", 3), 3u);
    Buffer b("xyz");
    EXPECT_EQ(null->write(b, 3), 3u);
    EXPECT_EQ(null->read(b, 10), 0u);
    EXPECT_EQ(readAll(*null), "");
    EXPECT_EQ(null->seek(100), 0);
    EXPECT_FALSE(null->supportsTruncate());
}

TEST(ZeroStream, ReadsZerosWithoutEnd) {
    Stream::ptr zero = ZeroStream::getPtr();
    std::string block(1000, 'x');
    EXPECT_EQ(zero->read(block.data(), block.size()), 1000u);
    EXPECT_EQ(block, std::string(1000, '\0'));
    EXPECT_EQ(zero->seek(5), 0);
    EXPECT_FALSE(zero->supportsWrite());
    EXPECT_FALSE(zero->supportsSize());
}

TEST(RandomStream, FillsEveryRequest) {
    RandomStream random;
    std::string a(4096, '\0'), b(4096, '\0');
    EXPECT_EQ(random.read(a.data(), a.size()), 4096u);
    EXPECT_EQ(random.read(b.data(), b.size()), 4096u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::string(4096, '\0'));
    Buffer into;
    EXPECT_GT(random.read(into, 64), 0u);
}
